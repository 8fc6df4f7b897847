// What the room sees: the box's window, the idle screen, and the choice
// between the mirrored picture and the idle screen (an input-selector in front
// of the one video sink). The window shows the idle screen until a call's
// first picture is decoded, and again from the moment the call ends.
//
//   picture (a decoder) → display queue ┐
//   idle screen (IdleScreen) ───────── input-selector → videoconvert → sink (into the window)
//
// Owned by the Box, beside the incoming stream it shows; that stream's
// receiver (or, for several calls, the Composer and its composed picture)
// builds it into its pipeline (build) and forgets it when the pipeline goes
// (forget), while the window and the idle screen's text stay.
// Main thread only, except pictureDecoded and showsPicture (the decoder's and
// the sink's streaming threads); the switch is made under m_lock.
#pragma once

#include "CheckedMutex.h"
#include "FullScreenWindow.h"
#include "IdleScreen.h"

#include <gst/gst.h>

#include <atomic>
#include <string>

namespace box {

struct ScreenConfig {
    // The video sink; empty: glimagesink where it is installed, else ximagesink.
    // It must draw into a window it is given (GstVideoOverlay).
    std::string videoSink;
    std::string windowTitle = "tavo-box";
    bool fullScreenAlways = false;  // the window covers the screen whatever is asked
};

class PictureScreen {
public:
    explicit PictureScreen(ScreenConfig config);
    PictureScreen(const PictureScreen&) = delete;
    PictureScreen& operator=(const PictureScreen&) = delete;

    // Adds the display queue, the selector with the idle screen, the converter
    // and the sink to `bin`, after `picture`. The element that draws (inside
    // the sink when it is a bin), or null with *error set when an element is
    // missing or does not link.
    GstElement* build(GstBin* bin, GstElement* picture, std::string* error);
    // Opens the window and gives it to the sink; before the pipeline plays.
    void giveWindow();
    // The pipeline is gone (stopped): its elements are forgotten, the window closes.
    void forget();

    // A call is up: its first picture replaces the idle screen.
    void callStarted() TC_EXCLUDES(m_lock);
    // The call ended: the idle screen again.
    void callEnded() TC_EXCLUDES(m_lock);
    // A picture was decoded (the decoder's thread); it is the call's first, the
    // picture is shown from it on.
    void pictureDecoded() TC_EXCLUDES(m_lock);
    // The selector's choice again, after the pipeline went through READY.
    void reapply() TC_EXCLUDES(m_lock);
    // True while the window shows the mirrored picture, false on the idle screen.
    bool showsPicture() const { return m_showPicture; }

    // What the idle screen says; known once the box's ports are.
    void setIdleInfo(IdleInfo info);
    // The keys pressed in the window since the last call (FullScreenWindow::takeKeys).
    std::string takeKeys() { return m_window.takeKeys(); }
    // Follows the window's size and the host's addresses; call now and then.
    void poll();
    // The window's size now; false without a window of the box's own.
    bool windowSize(unsigned* width, unsigned* height) const;

private:
    std::string videoSinkName() const;
    // Sets the selector; m_lock held.
    void show(bool picture) TC_REQUIRES(m_lock);
    // Tells the sink that the box's window changed its size.
    void windowChanged();

    const ScreenConfig m_config;
    FullScreenWindow m_window;
    IdleScreen m_idle;
    GstElement* m_sink = nullptr;     // owned by the pipeline
    GstElement* m_overlay = nullptr;  // the sink (or its element) drawing into the window; owned by the pipeline
    GstElement* m_selector = nullptr;  // owned by the pipeline
    GstPad* m_picturePad = nullptr;    // its two sink pads, owned by it
    GstPad* m_idlePad = nullptr;

    threadcheck::CheckedMutex m_lock;  // guards m_wantPicture and the selector's choice
    bool m_wantPicture TC_GUARDED_BY(m_lock) = false;
    std::atomic<bool> m_showPicture{false};
};

}  // namespace box
