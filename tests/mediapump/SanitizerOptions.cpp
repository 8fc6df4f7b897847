// Sanitizer defaults for the media library's tests. GLib, GStreamer and PulseAudio
// are built without frame pointers, so the fast unwinder stops inside them and
// the third-party leak suppressions in tests/lsan.supp (which match frames deeper
// in the stack) could not apply; the slow unwinder sees the whole stack.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
