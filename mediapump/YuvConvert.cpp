#include "YuvConvert.h"

#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>
#include <libyuv.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace mediapump {

// A size of zero or less gives an all-zero rectangle, which setInfo recognises by its width.
// Otherwise one side fills the destination and the other is computed from the aspect. For example,
// 2560x1080 into 1920x1080 is the wider shape, so the height becomes (1920 * 1080 + 1280) / 2560 =
// 810.
FitRect fitInside(int srcW, int srcH, int dstW, int dstH) {
    if (srcW <= 0 || srcH <= 0 || dstW <= 0 || dstH <= 0) return FitRect{0, 0, 0, 0};
    int w = dstW, h = dstH;
    // Compare srcW/srcH with dstW/dstH without rounding.
    if (static_cast<long long>(srcW) * dstH > static_cast<long long>(dstW) * srcH) {
        // Adding half the divisor rounds to nearest. The 64-bit products keep large sizes from
        // overflowing an int.
        h = static_cast<int>((static_cast<long long>(dstW) * srcH + srcW / 2) / srcW);
    } else {
        w = static_cast<int>((static_cast<long long>(dstH) * srcW + srcH / 2) / srcH);
    }
    // Clearing the low bit makes the size even, and the floor of 2 keeps a very thin picture from
    // vanishing.
    w = std::max(2, std::min(dstW, w & ~1));
    h = std::max(2, std::min(dstH, h & ~1));
    // Offsets are rounded down to even, so bars can differ in size: 810 rows in 1080 leave 270,
    // half is 135, y becomes 134, and 136 rows remain below.
    return FitRect{((dstW - w) / 2) & ~1, ((dstH - h) / 2) & ~1, w, h};
}

}  // namespace mediapump

namespace {

using mediapump::FitRect;

struct TavoYuvConvert {
    GstVideoFilter parent;
    FitRect fit;
    std::vector<uint8_t>* scaled;  // the picture at its fitted size, when it is scaled
    std::vector<uint8_t>* turned;  // the picture turned upright, when the output is turned
    // From the latest image-orientation tag (streaming thread: tags and
    // buffers come in order on it): turned this much clockwise, after a
    // mirror image left to right when `mirrored`.
    libyuv::RotationMode rotation;
    bool mirrored;
};
struct TavoYuvConvertClass {
    GstVideoFilterClass parent_class;  // NOLINT(readability-identifier-naming): GObject convention
};

// The element's own debug category: GST_DEBUG=tavoyuvconvert:5 shows how each
// negotiated size is fitted.
GST_DEBUG_CATEGORY_STATIC(tavo_yuv_convert_debug);
#define GST_CAT_DEFAULT tavo_yuv_convert_debug

GType tavo_yuv_convert_get_type();
// The macro also generates tavo_yuv_convert_parent_class, which finalize chains to, and finds the
// class_init and init functions by their names.
G_DEFINE_TYPE_WITH_CODE(TavoYuvConvert, tavo_yuv_convert, GST_TYPE_VIDEO_FILTER,
                        GST_DEBUG_CATEGORY_INIT(tavo_yuv_convert_debug, "tavoyuvconvert", 0,
                                                "screen to I420 converter with scaling and black bars"))

#define SIZE_RANGES "width=(int)[1,2147483647], height=(int)[1,2147483647], framerate=(fraction)[0/1,2147483647/1]"

GstStaticPadTemplate g_sinkTemplate = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw, format=(string){ BGRx, BGRA }, " SIZE_RANGES));
GstStaticPadTemplate g_srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw, format=(string)I420, " SIZE_RANGES));

// GStreamer's image-orientation values: "rotate-N" (turn N degrees clockwise to
// show it upright) and "flip-rotate-N" (mirror left to right, then turn N).
bool parseOrientation(const char* tag, libyuv::RotationMode& rotation, bool& mirrored) {
    static const struct {
        const char* name;
        libyuv::RotationMode rotation;
        bool mirrored;
    } kOrientations[] = {
        {"rotate-0", libyuv::kRotate0, false},       {"rotate-90", libyuv::kRotate90, false},
        {"rotate-180", libyuv::kRotate180, false},   {"rotate-270", libyuv::kRotate270, false},
        {"flip-rotate-0", libyuv::kRotate0, true},   {"flip-rotate-90", libyuv::kRotate90, true},
        {"flip-rotate-180", libyuv::kRotate180, true}, {"flip-rotate-270", libyuv::kRotate270, true},
    };
    for (const auto& o : kOrientations) {
        if (std::strcmp(tag, o.name) != 0) continue;
        rotation = o.rotation;
        mirrored = o.mirrored;
        return true;
    }
    return false;
}

gboolean sinkEvent(GstBaseTransform* base, GstEvent* event);

// Any size in, any size out; the format becomes the other side's.
GstCaps* transformCaps(GstBaseTransform*, GstPadDirection direction, GstCaps* caps, GstCaps* filter) {
    GstCaps* out = gst_caps_new_empty();
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        GstStructure* s = gst_structure_copy(gst_caps_get_structure(caps, i));
        // The frame rate is not among the removed fields, so it passes through and the element
        // cannot change it.
        gst_structure_remove_fields(s, "format", "width", "height", "pixel-aspect-ratio", "colorimetry",
                                    "chroma-site", nullptr);
        gst_structure_set(s, "width", GST_TYPE_INT_RANGE, 1, G_MAXINT, "height", GST_TYPE_INT_RANGE, 1, G_MAXINT,
                          nullptr);
        // The direction names the pad that the given caps belong to, so sink caps yield what the
        // source pad can produce, and the reverse.
        if (direction == GST_PAD_SINK) {
            // libyuv's conversion is BT.601 (limited range). Said so in the caps:
            // unsaid, the encoder assumes BT.709 for HD sizes and the box's
            // picture comes out with pale greens and yellows.
            gst_structure_set(s, "format", G_TYPE_STRING, "I420", "colorimetry", G_TYPE_STRING, "bt601",
                              nullptr);
        } else {
            GValue list = G_VALUE_INIT, v = G_VALUE_INIT;
            g_value_init(&list, GST_TYPE_LIST);
            g_value_init(&v, G_TYPE_STRING);
            g_value_set_static_string(&v, "BGRx");
            gst_value_list_append_value(&list, &v);
            g_value_set_static_string(&v, "BGRA");
            gst_value_list_append_value(&list, &v);
            g_value_unset(&v);
            // The structure takes over the list's contents, so only v is unset here.
            gst_structure_take_value(s, "format", &list);
        }
        // Merging takes ownership of s and skips a structure the result already covers, so BGRx
        // and BGRA entries that differ in nothing else become one.
        out = gst_caps_merge_structure(out, s);
    }
    if (filter) {
        // Intersecting in this mode keeps the filter's order of preference. The filter is only
        // borrowed, while the unfiltered result is released.
        GstCaps* both = gst_caps_intersect_full(filter, out, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(out);
        out = both;
    }
    return out;
}

// Without a size from downstream the picture keeps its own size; pixels stay square.
GstCaps* fixateCaps(GstBaseTransform*, GstPadDirection, GstCaps* caps, GstCaps* othercaps) {
    // Only the first, preferred structure is kept. It must be writable before the fields below are
    // changed.
    othercaps = gst_caps_make_writable(gst_caps_truncate(othercaps));
    const GstStructure* in = gst_caps_get_structure(caps, 0);
    GstStructure* out = gst_caps_get_structure(othercaps, 0);
    int w = 0, h = 0;
    // A size already fixed by the peer stays as it is, while a range takes the value nearest the
    // input's. With 2560x1440 coming in, an open range gives 2560x1440 and a downstream 1280x720
    // stays 1280x720. Without this step the final fixation would take the range's lower end, 1.
    if (gst_structure_get_int(in, "width", &w)) gst_structure_fixate_field_nearest_int(out, "width", w);
    if (gst_structure_get_int(in, "height", &h)) gst_structure_fixate_field_nearest_int(out, "height", h);
    if (gst_structure_has_field(out, "pixel-aspect-ratio"))
        gst_structure_fixate_field_nearest_fraction(out, "pixel-aspect-ratio", 1, 1);
    else
        gst_structure_set(out, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    return gst_caps_fixate(othercaps);
}

// Runs when caps are settled, before frames of that size arrive. Returning FALSE makes the
// negotiation fail, so transformFrame is not run with an empty rectangle.
gboolean setInfo(GstVideoFilter* filter, GstCaps*, GstVideoInfo* in, GstCaps*, GstVideoInfo* out) {
    auto* self = reinterpret_cast<TavoYuvConvert*>(filter);
    const int inW = GST_VIDEO_INFO_WIDTH(in), inH = GST_VIDEO_INFO_HEIGHT(in);
    const int outW = GST_VIDEO_INFO_WIDTH(out), outH = GST_VIDEO_INFO_HEIGHT(out);
    self->fit = mediapump::fitInside(inW, inH, outW, outH);
    if (self->fit.width <= 0) {
        GST_WARNING_OBJECT(self, "cannot fit %dx%d into %dx%d", inW, inH, outW, outH);
        return FALSE;
    }
    GST_DEBUG_OBJECT(self, "%dx%d into %dx%d: picture %dx%d at %d,%d", inW, inH, outW, outH, self->fit.width,
                     self->fit.height, self->fit.x, self->fit.y);
    return TRUE;
}

// Coordinates are in luma pixels, and libyuv halves them for the two chroma planes. 16, 128, 128
// is black in limited range. An empty bar is normal: a picture that fills the width has none at
// its sides.
void fillBlack(GstVideoFrame* f, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return;
    libyuv::I420Rect(static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(f, 0)), GST_VIDEO_FRAME_PLANE_STRIDE(f, 0),
                     static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(f, 1)), GST_VIDEO_FRAME_PLANE_STRIDE(f, 1),
                     static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(f, 2)), GST_VIDEO_FRAME_PLANE_STRIDE(f, 2), x,
                     y, w, h, 16, 128, 128);
}

GstFlowReturn transformFrame(GstVideoFilter* filter, GstVideoFrame* in, GstVideoFrame* out) {
    auto* self = reinterpret_cast<TavoYuvConvert*>(filter);
    FitRect r = self->fit;
    const int outW = GST_VIDEO_FRAME_WIDTH(out), outH = GST_VIDEO_FRAME_HEIGHT(out);
    int inW = GST_VIDEO_FRAME_WIDTH(in), inH = GST_VIDEO_FRAME_HEIGHT(in);
    const uint8_t* src = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(in, 0));
    int srcStride = GST_VIDEO_FRAME_PLANE_STRIDE(in, 0);
    // The part of the buffer that is the picture, where the source says so (a
    // window's stream in a buffer of the largest size it had): that part fills
    // the frame, the rest is not shown. A crop outside the buffer is ignored.
    if (const GstVideoCropMeta* crop = gst_buffer_get_video_crop_meta(in->buffer)) {
        const bool inside = crop->width > 0 && crop->height > 0 && crop->x + crop->width <= guint(inW) &&
                            crop->y + crop->height <= guint(inH);
        const bool smaller = crop->width < guint(inW) || crop->height < guint(inH);
        if (inside && smaller) {
            src += static_cast<size_t>(crop->y) * static_cast<size_t>(srcStride) + static_cast<size_t>(crop->x) * 4;
            inW = static_cast<int>(crop->width);
            inH = static_cast<int>(crop->height);
            r = mediapump::fitInside(inW, inH, outW, outH);
        }
    }
    if (self->rotation != libyuv::kRotate0 || self->mirrored) {
        if (self->mirrored) {
            self->scaled->resize(static_cast<size_t>(inW) * 4 * static_cast<size_t>(inH));
            libyuv::ARGBMirror(src, srcStride, self->scaled->data(), inW * 4, inW, inH);
            src = self->scaled->data();
            srcStride = inW * 4;
        }
        const bool sideways = self->rotation == libyuv::kRotate90 || self->rotation == libyuv::kRotate270;
        const int turnedW = sideways ? inH : inW, turnedH = sideways ? inW : inH;
        self->turned->resize(static_cast<size_t>(turnedW) * 4 * static_cast<size_t>(turnedH));
        libyuv::ARGBRotate(src, srcStride, self->turned->data(), turnedW * 4, inW, inH, self->rotation);
        src = self->turned->data();
        srcStride = turnedW * 4;
        inW = turnedW;
        inH = turnedH;
        r = mediapump::fitInside(inW, inH, outW, outH);
    }
    if (r.width <= 0) {
        fillBlack(out, 0, 0, outW, outH);
        return GST_FLOW_OK;
    }
    // Black bars: above and below, or left and right, of the picture.
    fillBlack(out, 0, 0, outW, r.y);
    fillBlack(out, 0, r.y + r.height, outW, outH - r.y - r.height);
    fillBlack(out, 0, r.y, r.x, r.height);
    fillBlack(out, r.x + r.width, r.y, outW - r.x - r.width, r.height);

    if (r.width != inW || r.height != inH) {
        self->scaled->resize(static_cast<size_t>(r.width) * 4 * static_cast<size_t>(r.height));
        libyuv::ARGBScale(src, srcStride, inW, inH, self->scaled->data(), r.width * 4, r.width, r.height,
                          libyuv::kFilterBilinear);
        src = self->scaled->data();
        srcStride = r.width * 4;
    }
    auto* y = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 0));
    auto* u = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 1));
    auto* v = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 2));
    const int ys = GST_VIDEO_FRAME_PLANE_STRIDE(out, 0), us = GST_VIDEO_FRAME_PLANE_STRIDE(out, 1),
              vs = GST_VIDEO_FRAME_PLANE_STRIDE(out, 2);
    // libyuv's "ARGB" is B, G, R, A in memory: the layout of BGRx and BGRA.
    libyuv::ARGBToI420(src, srcStride, y + r.y * ys + r.x, ys, u + (r.y / 2) * us + r.x / 2, us,
                       v + (r.y / 2) * vs + r.x / 2, vs, r.width, r.height);
    return GST_FLOW_OK;
}

// The picture changes format and size: metas that describe its layout (video
// meta, crop, region) must not follow it; tag-less ones (the capture time) do.
gboolean transformMeta(GstBaseTransform*, GstBuffer*, GstMeta* meta, GstBuffer*) {
    const gchar* const* tags = gst_meta_api_type_get_tags(meta->info->api);
    return !tags || !tags[0];
}

gboolean sinkEvent(GstBaseTransform* base, GstEvent* event) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_TAG) {
        auto* self = reinterpret_cast<TavoYuvConvert*>(base);
        GstTagList* tags = nullptr;
        gst_event_parse_tag(event, &tags);
        gchar* orientation = nullptr;
        if (tags && gst_tag_list_get_string(tags, GST_TAG_IMAGE_ORIENTATION, &orientation)) {
            if (!parseOrientation(orientation, self->rotation, self->mirrored))
                GST_WARNING_OBJECT(self, "unknown image orientation %s: the picture is not turned", orientation);
            g_free(orientation);
        }
    }
    return GST_BASE_TRANSFORM_CLASS(tavo_yuv_convert_parent_class)->sink_event(base, event);
}

void finalize(GObject* object) {
    delete reinterpret_cast<TavoYuvConvert*>(object)->turned;
    delete reinterpret_cast<TavoYuvConvert*>(object)->scaled;
    G_OBJECT_CLASS(tavo_yuv_convert_parent_class)->finalize(object);
}

void tavo_yuv_convert_class_init(TavoYuvConvertClass* klass) {
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &g_sinkTemplate);
    gst_element_class_add_static_pad_template(element, &g_srcTemplate);
    gst_element_class_set_static_metadata(element, "Screen to I420", "Filter/Converter/Video/Scaler",
                                          "BGRx/BGRA to I420 with scaling and black bars (libyuv)", "TavoClient");
    G_OBJECT_CLASS(klass)->finalize = finalize;
    auto* base = GST_BASE_TRANSFORM_CLASS(klass);
    base->transform_caps = transformCaps;
    base->fixate_caps = fixateCaps;
    base->transform_meta = transformMeta;
    base->passthrough_on_same_caps = FALSE;
    base->sink_event = sinkEvent;
    auto* video = GST_VIDEO_FILTER_CLASS(klass);
    video->set_info = setInfo;
    video->transform_frame = transformFrame;
}

void tavo_yuv_convert_init(TavoYuvConvert* self) {
    self->fit = FitRect{0, 0, 0, 0};
    self->scaled = new std::vector<uint8_t>();
    self->turned = new std::vector<uint8_t>();
    self->rotation = libyuv::kRotate0;
    self->mirrored = false;
}

}  // namespace

namespace mediapump {

bool registerYuvConvert() {
    // The static local makes registration happen once even with concurrent first callers, and a
    // failure is remembered too. Rank NONE keeps automatic element selection from picking it, so a
    // pipeline has to create it by name.
    static const bool ok = gst_element_register(nullptr, "tavoyuvconvert", GST_RANK_NONE, tavo_yuv_convert_get_type());
    return ok;
}

}  // namespace mediapump
