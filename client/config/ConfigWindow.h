// The settings window: a frameless, draggable 800 x 600 top-level window with
// five tabs (mirroring mode, capture, audio device, screen, what is shared: the
// whole screen or one window), each showing one radio list. Every click is applied at once through the facade (not owned);
// nothing is stored. Built once by the main window, hidden until shown, closed
// (hidden) by its cross. GUI thread only.
//
// A mode whose profile cannot be read (the facade throws) keeps the mode row
// that was in force checked and shows a message naming the profile file.
#pragma once

#include "graphics/GraphicsWindow.h"

class ConductorIntf;
class QKeyEvent;
class ConfigLableButton;
class ConfigList;

class ConfigWindow : public GraphicsWindow {
    Q_OBJECT
public:
    explicit ConfigWindow(ConductorIntf* conductor, QWidget* parent = nullptr);

    // Name of the profile file that setMirrorMode reads.
    static constexpr const char* kProfileFile = "TavoClient.ini";

    // The mode (1 office, 2 video, 3 performance) of the checked mode row.
    int mirrorMode() const { return m_modeRow + 1; }
    // The audio row "无" (no sound) is checked.
    bool noSoundChosen() const;

    // Shows the window over the middle of `owner` (null: where it is), within
    // the free area of the screen it is on, and made smaller as a whole where
    // that area is smaller than the window (a laptop at 200 %).
    void showOver(const QWidget* owner);
    // How far the 800 x 600 window is scaled to fit `available` (logical
    // pixels) with a margin: at most 1.
    static qreal fitScale(const QSize& available);

protected:
    // Escape closes the window, as its cross does.
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void onModeTabSelected(bool checked);
    void onVideoTabSelected(bool checked);
    void onAudioTabSelected(bool checked);
    void onScreenTabSelected(bool checked);
    void modeSelected(int index);
    void videoSelected(int index);
    void audioSelected(int index);
    void screenSelected(int index);
    void onShareTabSelected(bool checked);
    void shareSelected(int index);

private:
    void showTab(int tab, bool wasChecked);
    void showProfileError(const QString& problem);

    ConfigLableButton* m_modeTab;
    ConfigLableButton* m_captureTab;
    ConfigLableButton* m_audioTab;
    ConfigLableButton* m_screenTab;
    ConfigLableButton* m_shareTab;
    ConfigList* m_modeList;
    ConfigList* m_captureList;
    ConfigList* m_audioList;
    ConfigList* m_screenList;
    ConfigList* m_shareList;
    ConductorIntf* m_conductor;
    // The mode row whose setMirrorMode last succeeded (the main window's mode 2
    // at start).
    int m_modeRow = 1;
};
