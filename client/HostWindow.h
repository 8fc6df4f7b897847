// The frameless, translucent top-level window that holds the main window, with
// the 20-pixel margin on every side where the main window's shadow is painted.
// Set up once by the entry function; GUI thread only.
#pragma once

class QWidget;

// Makes `host` frameless and translucent, gives `content` (a child of `host`)
// its drop shadow and places it at (20, 20), and sizes `host` 40 pixels wider
// and higher than `content`. Where the host appears on the screen is left to
// the window manager. Closing the host from outside (the window manager) ends
// the application's event loop.
void setUpHostWindow(QWidget& host, QWidget& content);

// The program in device-independent pixels: at 150 % or 200 % font scaling
// (Xft.dpi 144 or 192) the whole window grows by that factor, texts, pictures
// and lines alike, instead of larger texts running out of a window of fixed
// pixel size. Call before the application object exists.
void enableHighDpiScaling();
