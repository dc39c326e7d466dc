#pragma once

#include <juce_graphics/juce_graphics.h>

/*  DorvelPatcher's colours. There is no theme choice: these are the only
    colours the program sets, and every one of them is opaque.
*/
namespace
{

const juce::Colour backgroundColour { 0xff2b2b2b };  // window and component background
const juce::Colour panelColour      { 0xff333333 };  // text editor and progress bar background
const juce::Colour buttonColour     { 0xff4a4a4a };  // face of a button that is not toggled on; scroll-bar thumb
const juce::Colour outlineColour    { 0xff1d1d1d };  // outlines
const juce::Colour textColour       { 0xffdadada };  // normal text
const juce::Colour accentTextColour { 0xff1e1e1e };  // text on a toggled-on button
const juce::Colour accentColour     { 0xffe9a23b };  // face of a toggled-on button; progress bar fill
const juce::Colour errorColour      { 0xffdb4b40 };  // message text of the screens that report an error

} // namespace
