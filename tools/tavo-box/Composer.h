// The room's screen when the box takes several calls at once: each call's
// decoded pictures are one tile of a composed picture, which PictureScreen
// shows in place of the idle screen. The screen is split by the number of
// calls with a picture: 1 fills it, 2 side by side, 3 or 4 in a 2 x 2 grid;
// each picture keeps its aspect in its tile (letterboxed) and carries a small
// caption with the sender's computer name. Or one call's picture fills it.
//
//   place K: appsrc (receiver K's pictures) → textoverlay (caption) ┐
//   ... one branch per place ...                                    compositor → capsfilter (the window's size) → PictureScreen
//
// A pipeline of its own, apart from the receivers': a receiver that restarts
// (an error, a new call) never stops the other tiles. A re-layout only moves
// the compositor's pads, and the compositor keeps each pad's last picture, so
// the others never go black when a call starts or ends.
//
// Owned by the Box, beside the PictureScreen it draws on (which outlives it),
// and outliving the receivers that push into it. push() runs on a receiver's
// decoder thread, the composed picture's probe on the compositor's thread;
// everything else on the box's loop thread. m_lock guards what they share.
#pragma once

#include "CheckedMutex.h"
#include "GstPtr.h"
#include "Pipeline.h"

#include <gst/gst.h>

#include <string>
#include <vector>

namespace box {

class PictureScreen;

class Composer {
public:
    // A tile of the screen, in pixels.
    struct Tile {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Tile& o) const {
            return x == o.x && y == o.y && width == o.width && height == o.height;
        }
    };
    // The tiles for `count` pictures (1 to 4) on a screen of width x height,
    // in reading order: one fills it, two side by side, three or four in a
    // 2 x 2 grid (the third of three centred under the first two).
    static std::vector<Tile> tiles(size_t count, int width, int height);

    Composer(PictureScreen& screen, size_t places);
    ~Composer();
    Composer(const Composer&) = delete;
    Composer& operator=(const Composer&) = delete;

    // Builds the pipeline into the screen's window and sets it playing.
    bool start(std::string* error);
    void stop();
    // Restarts the pipeline after an error, follows the window's size; call now and then.
    void poll();

    // A call is up in `place` from the computer `device`: its tile appears
    // with its first picture.
    void callStarted(size_t place, const std::string& device);
    // Its call ended: its tile goes, the others are laid out again at once.
    void callEnded(size_t place);
    // Which place fills the screen (-1: none, the split); a place without a
    // picture leaves the split.
    void setFullScreen(int place);
    // Whose sound is heard (-1: no one's): that caption carries a mark.
    void setSoundPlace(int place);

    // A decoded picture of `place` (its receiver's decoder thread). Only
    // while that place has a call; `caps` describe `buffer`.
    void push(size_t place, GstBuffer* buffer, GstCaps* caps);

    // The place's picture is on the screen now.
    bool showsPlace(size_t place) const;
    // The place in tile `tile` (reading order) of the split screen; -1: none.
    int placeOfTile(size_t tile) const;
    // Writes the composed picture the screen shows (or showed last) as PNG.
    bool snapshot(const std::string& path, std::string* error);
    // The layout as JSON members (no braces): the composed size, the place
    // full screen (null: none) and each place's tile in call order (null: not shown).
    std::string layoutJson() const;

private:
    struct Place {
        GstElement* src = nullptr;      // owned by the pipeline
        GstElement* caption = nullptr;  // owned by the pipeline
        GstPad* pad = nullptr;          // the compositor's, owned by it
        std::string device;
        bool call = false;
        bool pictured = false;  // a picture of this call arrived
        bool shown = false;     // its tile is on the screen
        Tile tile;              // where, when shown
        std::string captionText;      // what the caption is to say
        bool captionChanged = false;  // and does not say yet
        int captionHeight = 0;        // of the pictures its size was chosen for
    };

    gstkit::GstRef<GstElement> build(std::string* error);
    static bool addBackground(GstBin* bin, GstElement* mixer, std::string* error);
    // Moves the pads to the tiles for the places with a picture; m_lock held.
    void relayout() TC_REQUIRES(m_lock);
    // The composed picture takes m_width x m_height, and the tiles follow.
    void applySize() TC_REQUIRES(m_lock);
    void showIdleUnlessPictured();
    // The caption's text again, drawn from the place's next picture on.
    void recaption(size_t place);
    GstClockTime runningTime() const;
    static GstPadProbeReturn onCaptioned(GstPad*, GstPadProbeInfo*, gpointer self);
    static GstPadProbeReturn onComposed(GstPad*, GstPadProbeInfo*, gpointer self);

    PictureScreen& m_screen;
    gstkit::GstRef<GstElement> m_pipeline;  // loop thread only
    gstkit::RestartPacer m_restarts;        // loop thread only
    GstElement* m_size = nullptr;           // the capsfilter after the compositor, owned by the pipeline
    int m_sound = -1;                       // loop thread only
    gint64 m_sizeCheckedUs = 0;             // loop thread only

    mutable threadcheck::CheckedMutex m_lock;
    std::vector<Place> m_places TC_GUARDED_BY(m_lock);  // one per call the box takes
    int m_width TC_GUARDED_BY(m_lock) = 1280;
    int m_height TC_GUARDED_BY(m_lock) = 720;
    int m_fullScreen TC_GUARDED_BY(m_lock) = -1;
    bool m_anyShown TC_GUARDED_BY(m_lock) = false;
    gstkit::SampleRef m_last TC_GUARDED_BY(m_lock);  // the newest composed picture
};

}  // namespace box
