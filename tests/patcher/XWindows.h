#pragma once

// A small X client for the tests of the real program: it finds the program's
// windows by title on a test's private X server, reads their geometry,
// properties and pixels, and asks them to close as a window manager would.

#include <juce_graphics/juce_graphics.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <vector>

namespace dorvel::test
{

class XWindows final
{
public:
    XWindows()  : display (XOpenDisplay (nullptr))
    {
        // A window manager makes these atoms; JUCE only looks them up when its
        // window starts, so on a bare X server they must exist before that.
        if (display != nullptr)
            for (const auto* name : { "WM_PROTOCOLS", "WM_DELETE_WINDOW", "_MOTIF_WM_HINTS", "_NET_WM_ALLOWED_ACTIONS",
                                      "_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_FULLSCREEN",
                                      "_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_CLOSE" })
                XInternAtom (display, name, False);

        // Windows come and go while the tree is walked; asking about one that has
        // just gone must not end the test process, as Xlib's default handler does.
        XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    }

    ~XWindows() { if (display != nullptr) XCloseDisplay (display); }

    bool isOpen() const     { return display != nullptr; }

    /** The mapped top-level windows whose title (WM_NAME) is title. */
    std::vector<Window> findMapped (const juce::String& title) const
    {
        std::vector<Window> found;
        collect (DefaultRootWindow (display), title, found);
        return found;
    }

    /** The window's client area on the screen. */
    juce::Rectangle<int> boundsOf (Window window) const
    {
        XWindowAttributes attributes {};
        XGetWindowAttributes (display, window, &attributes);

        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates (display, window, DefaultRootWindow (display), 0, 0, &x, &y, &child);
        return { x, y, attributes.width, attributes.height };
    }

    juce::Rectangle<int> screenBounds() const
    {
        const auto screen = DefaultScreen (display);
        return { 0, 0, DisplayWidth (display, screen), DisplayHeight (display, screen) };
    }

    /** The 32-bit values of a window property, whatever its type (for
        _NET_WM_ICON: width, height, pixels).
    */
    std::vector<unsigned long> propertyValues (Window window, const char* property) const
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;

        std::vector<unsigned long> values;

        if (XGetWindowProperty (display, window, XInternAtom (display, property, False), 0, 1 << 20, False,
                                AnyPropertyType, &type, &format, &count, &remaining, &data) == Success
            && format == 32
            && data != nullptr)
        {
            const auto* longs = reinterpret_cast<const unsigned long*> (data);
            values.assign (longs, longs + count);
        }

        if (data != nullptr)
            XFree (data);

        return values;
    }

    /** The names of the atoms a window property lists (as _NET_WM_ALLOWED_ACTIONS does). */
    juce::StringArray atomNames (Window window, const char* property) const
    {
        juce::StringArray names;

        for (const auto atom : propertyValues (window, property))
        {
            if (auto* name = XGetAtomName (display, (Atom) atom))
            {
                names.add (name);
                XFree (name);
            }
        }

        return names;
    }

    /** What the window shows right now. */
    juce::Image capture (Window window) const
    {
        const auto bounds = boundsOf (window);
        auto* ximage = XGetImage (display, window, 0, 0, (unsigned) bounds.getWidth(), (unsigned) bounds.getHeight(),
                                  AllPlanes, ZPixmap);

        if (ximage == nullptr)
            return {};

        juce::Image image (juce::Image::RGB, bounds.getWidth(), bounds.getHeight(), false);

        for (int y = 0; y < bounds.getHeight(); ++y)
        {
            for (int x = 0; x < bounds.getWidth(); ++x)
            {
                const auto pixel = XGetPixel (ximage, x, y);
                image.setPixelAt (x, y, juce::Colour ((juce::uint8) ((pixel & ximage->red_mask) >> 16),
                                                      (juce::uint8) ((pixel & ximage->green_mask) >> 8),
                                                      (juce::uint8) (pixel & ximage->blue_mask)));
            }
        }

        XDestroyImage (ximage);
        return image;
    }

    /** Sends a left click at (x, y) in the window's own coordinates: a press and
        a release, as the X server delivers them to the window under the pointer.
    */
    void click (Window window, int x, int y) const
    {
        const auto onScreen = boundsOf (window).getPosition() + juce::Point<int> (x, y);

        for (const auto type : { ButtonPress, ButtonRelease })
        {
            XEvent event {};
            event.xbutton.type = type;
            event.xbutton.window = window;
            event.xbutton.root = DefaultRootWindow (display);
            event.xbutton.time = CurrentTime;
            event.xbutton.x = x;
            event.xbutton.y = y;
            event.xbutton.x_root = onScreen.x;
            event.xbutton.y_root = onScreen.y;
            event.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
            event.xbutton.button = Button1;
            event.xbutton.same_screen = True;

            XSendEvent (display, window, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &event);
        }

        XFlush (display);
    }

    /** Sends what a window manager sends when the user clicks the close button. */
    void requestClose (Window window) const
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
        event.xclient.data.l[1] = CurrentTime;

        XSendEvent (display, window, False, NoEventMask, &event);
        XFlush (display);
    }

    /** From now on, hears what clients ask of the window manager, as a
        window manager does (without being one).
    */
    void watchWindowManagerRequests() const
    {
        XSelectInput (display, DefaultRootWindow (display), SubstructureNotifyMask);
        XSync (display, False);

        // What came before is not asked for.
        XEvent event;

        while (XPending (display) > 0)
            XNextEvent (display, &event);
    }

    /** Whether a client asks, within timeoutMs, that window be made the
        active one (as JUCE's toFront does); watchWindowManagerRequests first.
    */
    bool waitForActivationRequest (Window window, int timeoutMs) const
    {
        const auto activeWindow = XInternAtom (display, "_NET_ACTIVE_WINDOW", False);
        const auto giveUp = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (juce::Time::getMillisecondCounter() < giveUp)
        {
            while (XPending (display) > 0)
            {
                XEvent event;
                XNextEvent (display, &event);

                if (event.type == ClientMessage && event.xclient.message_type == activeWindow && event.xclient.window == window)
                    return true;
            }

            juce::Thread::sleep (10);
        }

        return false;
    }

    /** Gives the window the keyboard focus, as a window manager would on a click. */
    void focus (Window window) const
    {
        XSetInputFocus (display, window, RevertToParent, CurrentTime);
        XFlush (display);
    }

    /** Sends a key press and release to the window, with Control held when
        asked: JUCE follows the modifier keys by their own presses.
    */
    void pressKey (Window window, KeySym key, bool control) const
    {
        const auto send = [&] (int type, KeySym sym, unsigned int state)
        {
            XEvent event {};
            event.xkey.type = type;
            event.xkey.window = window;
            event.xkey.root = DefaultRootWindow (display);
            event.xkey.time = CurrentTime;
            event.xkey.state = state;
            event.xkey.keycode = XKeysymToKeycode (display, sym);
            event.xkey.same_screen = True;

            XSendEvent (display, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
        };

        const auto state = control ? (unsigned int) ControlMask : 0u;

        if (control)
            send (KeyPress, XK_Control_L, 0);

        send (KeyPress, key, state);
        send (KeyRelease, key, state);

        if (control)
            send (KeyRelease, XK_Control_L, state);

        XFlush (display);
    }

    /** The text that the clipboard's owner gives, as UTF-8; empty when there
        is none within timeoutMs.
    */
    juce::String clipboardText (int timeoutMs) const
    {
        const auto clipboard = XInternAtom (display, "CLIPBOARD", False);
        const auto utf8 = XInternAtom (display, "UTF8_STRING", False);
        const auto property = XInternAtom (display, "DORVEL_TEST_CLIPBOARD", False);

        if (XGetSelectionOwner (display, clipboard) == None)
            return {};

        const auto requestor = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1, 1, 0, 0, 0);
        XConvertSelection (display, clipboard, utf8, property, requestor, CurrentTime);
        XFlush (display);

        juce::String text;
        const auto giveUp = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        for (auto answered = false; ! answered && juce::Time::getMillisecondCounter() < giveUp;)
        {
            XEvent event;

            if (XCheckTypedWindowEvent (display, requestor, SelectionNotify, &event) == False)
            {
                juce::Thread::sleep (10);
                continue;
            }

            answered = true;

            if (event.xselection.property == None)
                break;

            Atom type = 0;
            int format = 0;
            unsigned long count = 0, remaining = 0;
            unsigned char* data = nullptr;

            if (XGetWindowProperty (display, requestor, property, 0, 1 << 20, True, AnyPropertyType,
                                    &type, &format, &count, &remaining, &data) == Success && data != nullptr)
            {
                text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) count);
                XFree (data);
            }
        }

        XDestroyWindow (display, requestor);
        return text;
    }

private:
    void collect (Window parent, const juce::String& title, std::vector<Window>& found) const
    {
        Window root = 0, ignored = 0;
        Window* children = nullptr;
        unsigned int count = 0;

        if (XQueryTree (display, parent, &root, &ignored, &children, &count) == 0)
            return;

        for (unsigned int i = 0; i < count; ++i)
        {
            XWindowAttributes attributes {};

            if (XGetWindowAttributes (display, children[i], &attributes) == 0)
                continue;

            if (attributes.map_state == IsViewable && titleOf (children[i]) == title)
                found.push_back (children[i]);

            collect (children[i], title, found);
        }

        if (children != nullptr)
            XFree (children);
    }

    juce::String titleOf (Window window) const
    {
        XTextProperty name {};

        if (XGetWMName (display, window, &name) == 0 || name.value == nullptr)
            return {};

        const juce::String title (juce::CharPointer_UTF8 (reinterpret_cast<const char*> (name.value)),
                                  (size_t) name.nitems);
        XFree (name.value);
        return title;
    }

    Display* display = nullptr;

    XWindows (const XWindows&) = delete;
    XWindows& operator= (const XWindows&) = delete;
};

} // namespace dorvel::test
