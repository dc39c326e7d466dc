/*
 * Tests the look that createLook returns. It checks the colours it sets for the patcher's widgets,
 * how it draws a button's face and outline in each state, and that progress-bar text contrasts
 * with both the fill and the track. The drawing tests build real components, so they run inside
 * onMessageThread, and they judge results by sampling pixels of an image drawn over a known
 * background.
 */
#include "MessageThread.h"

#include <Palette.h>
#include <PatcherInternals.h>

#include <gtest/gtest.h>

namespace
{

using dorvel::test::onMessageThread;

juce::String hex (juce::Colour colour)
{
    // Shows alpha as well, so a difference in transparency alone fails the comparison and prints
    // readably.
    return colour.toDisplayString (true);
}

//==============================================================================
TEST (Look, PutsThePaletteIntoTheWidgetsColours)
{
    struct Case { const char* name; int colourId; juce::Colour expected; };

    const Case cases[] = {
        { "window background",        juce::ResizableWindow::backgroundColourId,   juce::Colour (0xff2b2b2b) },
        { "button",                   juce::TextButton::buttonColourId,            juce::Colour (0xff4a4a4a) },
        { "button on",                juce::TextButton::buttonOnColourId,          juce::Colour (0xffe9a23b) },
        { "button text off",          juce::TextButton::textColourOffId,           juce::Colour (0xffdadada) },
        { "button text on",           juce::TextButton::textColourOnId,            juce::Colour (0xff1e1e1e) },
        { "outline",                  juce::ComboBox::outlineColourId,             juce::Colour (0xff1d1d1d) },
        { "editor background",        juce::TextEditor::backgroundColourId,        juce::Colour (0xff333333) },
        { "editor text",              juce::TextEditor::textColourId,              juce::Colour (0xffdadada) },
        { "editor outline",           juce::TextEditor::outlineColourId,           juce::Colour (0xff1d1d1d) },
        { "editor focused outline",   juce::TextEditor::focusedOutlineColourId,    juce::Colour (0xff1d1d1d) },
        { "progress background",      juce::ProgressBar::backgroundColourId,       juce::Colour (0xff333333) },
        { "progress fill",            juce::ProgressBar::foregroundColourId,       juce::Colour (0xffe9a23b) },
        { "label text",               juce::Label::textColourId,                   juce::Colour (0xffdadada) },
        { "scroll-bar thumb",         juce::ScrollBar::thumbColourId,              juce::Colour (0xff4a4a4a) },
    };

    // Every case reads from one look, so all the colours come from the same palette.
    const auto look = dorvel::patcher::createLook();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (hex (look->findColour (c.colourId)), hex (c.expected));
    }

    // An identifier the palette doesn't set keeps the dark scheme's value.
    const juce::LookAndFeel_V4 darkScheme;
    EXPECT_EQ (hex (look->findColour (juce::TextEditor::highlightColourId)),
               hex (darkScheme.findColour (juce::TextEditor::highlightColourId)));
}

//==============================================================================
/** A button face drawn by the look over a white image of the button's size. */
juce::Image drawFace (juce::LookAndFeel& look, juce::TextButton& button, juce::Colour colour, bool highlighted, bool down)
{
    // An RGB image has no alpha channel, so a translucent face blends into the white and is
    // compared through overWhite.
    juce::Image image (juce::Image::RGB, button.getWidth(), button.getHeight(), false);
    juce::Graphics g (image);
    g.fillAll (juce::Colours::white);
    look.drawButtonBackground (g, button, colour, highlighted, down);
    return image;
}

/** What a colour looks like drawn over the white image. */
juce::Colour overWhite (juce::Colour colour)
{
    return juce::Colours::white.overlaidWith (colour);
}

bool sameColour (juce::Colour a, juce::Colour b)
{
    // Allows 3 steps per channel for blending and rounding; alpha is not compared.
    const auto near = [] (juce::uint8 x, juce::uint8 y) { return std::abs ((int) x - (int) y) <= 3; };
    return near (a.getRed(), b.getRed()) && near (a.getGreen(), b.getGreen()) && near (a.getBlue(), b.getBlue());
}

TEST (Look, DrawsEachButtonFaceWithAnOpaqueOutline)
{
    struct Case
    {
        const char* name;
        bool toggledOn, enabled, highlighted, down;
        juce::Colour passed;
        juce::Colour expectedFace;
    };

    // green is set as the button's own on-colour and is also passed in one case, to show that a
    // toggled-on face ignores both.
    const juce::Colour grey (0xff4a4a4a), accent (0xffe9a23b), green (0xff20c020);

    // Down wins over highlighted (darker by 0.15, versus brighter by 0.08). Disabled keeps the
    // colour with alpha 0x66 whatever the mouse state, and toggled on uses the accent instead of
    // the colour passed in.
    const Case cases[] = {
        { "normal",                      false, true,  false, false, grey,   juce::Colour (0xff4a4a4a) },
        { "down",                        false, true,  false, true,  grey,   grey.darker (0.15f) },
        { "highlighted",                 false, true,  true,  false, grey,   grey.brighter (0.08f) },
        { "down and highlighted",        false, true,  true,  true,  grey,   grey.darker (0.15f) },
        { "disabled",                    false, false, false, false, grey,   juce::Colour (0x664a4a4a) },
        { "disabled and down",           false, false, true,  true,  grey,   juce::Colour (0x664a4a4a) },
        { "on, given another colour",    true,  true,  false, false, green,  juce::Colour (0xffe9a23b) },
        { "on and down",                 true,  true,  false, true,  accent, accent.darker (0.15f) },
        { "on and highlighted",          true,  true,  true,  false, accent, accent.brighter (0.08f) },
        { "on and disabled",             true,  false, false, false, accent, juce::Colour (0x66e9a23b) },
    };

    onMessageThread ([&]
    {
        const auto look = dorvel::patcher::createLook();

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);

            juce::Component parent;
            juce::TextButton button;
            parent.addAndMakeVisible (button);
            button.setBounds (0, 0, 60, 24);
            button.setToggleState (c.toggledOn, juce::dontSendNotification);
            button.setColour (juce::TextButton::buttonOnColourId, green);

            // Disabled through its parent: a button counts as disabled then too.
            parent.setEnabled (c.enabled);

            const auto image = drawFace (*look, button, c.passed, c.highlighted, c.down);

            // (30, 12) is the centre of the 60 by 24 button.
            EXPECT_TRUE (sameColour (image.getPixelAt (30, 12), overWhite (c.expectedFace)))
                << "face " << hex (image.getPixelAt (30, 12)) << ", expected " << hex (c.expectedFace) << " over white";

            // The midpoints of the four edges match outlineColour directly, not through overWhite,
            // so the outline is opaque in every state, including disabled.
            for (const auto& edge : { juce::Point<int> (0, 12), juce::Point<int> (59, 12),
                                      juce::Point<int> (30, 0), juce::Point<int> (30, 23) })
                EXPECT_TRUE (sameColour (image.getPixelAt (edge.x, edge.y), outlineColour))
                    << "outline at " << edge.toString() << " is " << hex (image.getPixelAt (edge.x, edge.y));

            // The corners are rounded, so the corner pixel is only partly covered.
            EXPECT_FALSE (sameColour (image.getPixelAt (0, 0), outlineColour));

            // Inside the outline, the face starts at once.
            EXPECT_TRUE (sameColour (image.getPixelAt (1, 12), overWhite (c.expectedFace)));
        }
    });
}

//==============================================================================
/** Text pixels of a progress bar drawn by the look, on either side of the
    fill's edge: dark ones (clearly darker than the fill) where the fill is,
    light ones (clearly lighter than the track) where it isn't.
*/
struct BarText
{
    // Counts of text pixels, filled in by readBarText and checked against each case.
    int darkOnFill = 0, lightOnFill = 0, darkOnTrack = 0, lightOnTrack = 0;
};

BarText readBarText (const juce::Image& image, int fillEdge)
{
    BarText text;

    // The middle rows, where the fill's rounded end reaches its edge, and
    // columns clear of the bar's own rounded ends and of the edge itself.
    for (int y = image.getHeight() / 2 - 3; y < image.getHeight() / 2 + 3; ++y)
    {
        for (int x = 12; x < image.getWidth() - 12; ++x)
        {
            // Columns within one pixel of the fill's edge are anti-aliased, so they belong to
            // neither side.
            if (std::abs (x - fillEdge) <= 1)
                continue;

            const auto brightness = image.getPixelAt (x, y).getPerceivedBrightness();

            if (x < fillEdge)
            {
                // On the fill, a pixel is dark text if its brightness is 0.35 below the accent's,
                // and any pixel brighter than the accent by more than 0.02 counts as light text.
                text.darkOnFill  += brightness < accentColour.getPerceivedBrightness() - 0.35f ? 1 : 0;
                text.lightOnFill += brightness > accentColour.getPerceivedBrightness() + 0.02f ? 1 : 0;
            }
            else
            {
                // On the track the thresholds are reversed against panelColour: 0.05 below for
                // dark, 0.35 above for light.
                text.darkOnTrack  += brightness < panelColour.getPerceivedBrightness() - 0.05f ? 1 : 0;
                text.lightOnTrack += brightness > panelColour.getPerceivedBrightness() + 0.35f ? 1 : 0;
            }
        }
    }

    return text;
}

// The percentage stays readable wherever the fill stands: dark on the fill,
// light on the track, and split at the fill's edge when it runs through the text.
TEST (Look, DrawsThePercentageDarkOnTheFillAndLightOnTheTrack)
{
    struct Case { const char* name; double progress; bool textOnFill, textOnTrack; };

    const Case cases[] = {
        { "the fill behind the text",      0.9,  true,  false },
        { "the track behind the text",     0.1,  false, true },
        { "the fill's edge in the text",   0.5,  true,  true },
    };

    onMessageThread ([&]
    {
        const auto look = dorvel::patcher::createLook();

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);

            // ProgressBar keeps a reference to this double, which is declared before the bar so it
            // outlives it.
            double value = c.progress;
            juce::ProgressBar bar (value);
            bar.setLookAndFeel (look.get());
            bar.setBounds (0, 0, 480, 22);

            juce::Image image (juce::Image::RGB, 480, 22, true);
            {
                juce::Graphics g (image);
                g.fillAll (backgroundColour);
                // Called directly with the text the bar would show, for example "90%" for 0.9.
                look->drawProgressBar (g, bar, 480, 22, c.progress, juce::String (juce::roundToInt (c.progress * 100)) + "%");
            }

            // The fill's edge in pixels; for 0.9 it is roundToInt (480 * 0.9) = 432, so the text
            // near the centre lies on the fill.
            const auto text = readBarText (image, juce::roundToInt (480 * c.progress));

            EXPECT_EQ (text.darkOnFill > 0, c.textOnFill) << text.darkOnFill << " dark pixels on the fill";
            EXPECT_EQ (text.lightOnTrack > 0, c.textOnTrack) << text.lightOnTrack << " light pixels on the track";
            // Light text on the fill or dark text on the track must never appear, whatever the
            // progress.
            EXPECT_EQ (text.lightOnFill, 0) << "light text on the fill can't be read";
            EXPECT_EQ (text.darkOnTrack, 0) << "dark text on the track can't be read";

            bar.setLookAndFeel (nullptr);
        }
    });
}

} // namespace
