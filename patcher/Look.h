#pragma once

#include "Palette.h"

#include <utility>

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{

//==============================================================================
/** DorvelPatcher's dark look: the palette in the widgets' colour settings and
    a flat button face with small rounded corners and a one-pixel outline.
*/
class Look final : public juce::LookAndFeel_V4
{
public:
    Look()
    {
        setColour (juce::ResizableWindow::backgroundColourId, backgroundColour);
        setColour (juce::TextButton::buttonColourId,          buttonColour);
        setColour (juce::TextButton::buttonOnColourId,        accentColour);
        setColour (juce::TextButton::textColourOffId,         textColour);
        setColour (juce::TextButton::textColourOnId,          accentTextColour);
        setColour (juce::ComboBox::outlineColourId,           outlineColour);
        setColour (juce::TextEditor::backgroundColourId,      panelColour);
        setColour (juce::TextEditor::textColourId,            textColour);
        setColour (juce::TextEditor::outlineColourId,         outlineColour);
        setColour (juce::TextEditor::focusedOutlineColourId,  outlineColour);
        setColour (juce::ProgressBar::backgroundColourId,     panelColour);
        setColour (juce::ProgressBar::foregroundColourId,     accentColour);
        setColour (juce::Label::textColourId,                 textColour);
        setColour (juce::ScrollBar::thumbColourId,            buttonColour);
    }

    void drawButtonBackground (juce::Graphics& g,
                               juce::Button& button,
                               const juce::Colour& backgroundColourToUse,
                               bool shouldDrawButtonAsHighlighted,
                               bool shouldDrawButtonAsDown) override
    {
        // Half a pixel in from the edge, so that the one-pixel outline lands on whole pixels.
        const auto bounds = button.getLocalBounds().toFloat().reduced (0.5f);

        // The toggled-on button is the primary one: always the accent colour, whatever it was given.
        const auto base = button.getToggleState() ? findColour (juce::TextButton::buttonOnColourId)
                                                  : backgroundColourToUse;

        const auto face = [&]
        {
            if (! button.isEnabled())
                return base.withAlpha (0.4f);

            if (shouldDrawButtonAsDown)
                return base.darker (0.15f);

            if (shouldDrawButtonAsHighlighted)
                return base.brighter (0.08f);

            return base;
        }();

        g.setColour (face);
        g.fillRoundedRectangle (bounds, 3.0f);

        g.setColour (outlineColour);
        g.drawRoundedRectangle (bounds, 3.0f, 1.0f);
    }

    void drawProgressBar (juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                          double progress, const juce::String& textToShow) override
    {
        LookAndFeel_V4::drawProgressBar (g, bar, width, height, progress, {});

        if (textToShow.isEmpty())
            return;

        // One colour can't be read on both the fill and the track, so the text
        // is drawn twice: dark where the fill lies under it, light elsewhere.
        // The bar has text only while its value lies between 0 and 1.
        const auto fillEdge = juce::roundToInt (width * juce::jlimit (0.0, 1.0, progress));
        const auto textArea = juce::Rectangle<int> (0, 0, width, height);

        g.setFont ((float) height * 0.6f);

        for (const auto& [part, colour] : { std::pair { textArea.withWidth (fillEdge), accentTextColour },
                                            std::pair { textArea.withLeft (fillEdge), textColour } })
        {
            const juce::Graphics::ScopedSaveState saved (g);
            g.reduceClipRegion (part);
            g.setColour (colour);
            g.drawText (textToShow, textArea, juce::Justification::centred, false);
        }
    }
};

} // namespace
