// Pictures of the main window for a person to look at: the idle window with
// its shadow, a chosen box, mirroring, full screen, the tray icon as a tray
// host receives it, every message box, and the English texts. Written as PNGs
// into the folder given as the only argument. The real main window with a
// recording facade; a tray host on the session bus.
#include "FakeFactory.h"
#include "FakeTrayHost.h"
#include "HostWindow.h"
#include "MainWindow.h"
#include "MessageCatcher.h"
#include "Translation.h"
#include "graphics/ConfigCloseButton.h"
#include "graphics/GraphicsTheme.h"
#include "panels/ServerPanel.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusMetaType>
#include <QDir>
#include <QGraphicsScene>
#include <QPainter>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <future>
#include <thread>

namespace {

// Set in main() before run() starts; save() reads it for the path of each picture, so nothing may
// be saved earlier.
QString g_out;

// A failure is logged and returned, not fatal: callers fold it into their ok flag with &=, so the
// remaining pictures are still taken.
bool save(const QImage& image, const QString& name) {
    const bool ok = image.save(QDir(g_out).filePath(name + ".png"));
    qInfo("%s %s", ok ? "wrote" : "could not write", qPrintable(name));
    return ok;
}

// The host window as a compositing desktop shows it: the shadow in the margin
// over a light desktop.
QImage withShadow(QWidget& host) {
    // The image is filled before anything is painted, and DrawChildren leaves out the host's own
    // background. The desktop colour therefore stays visible under the half-transparent shadow.
    QImage image(host.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(226, 230, 236));
    QPainter painter(&image);
    host.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// One main window in its host, shown and ready for clicks once constructed. A facade that must
// misbehave is described in fake_factory::g_prepare before a Window is built, and run() empties
// the hook right after, so that the next Window starts plain.
struct Window {
    Window() {
        host = std::make_unique<QWidget>();
        window = new MainWindow(host.get());
        setUpHostWindow(*host, *window);
        host->show();
        if (!QTest::qWaitForWindowExposed(host.get())) qWarning("window not shown");
    }
    // Searches the scene by dynamic type; null when the scene holds no such item.
    ServerPanel* panel() const {
        for (QGraphicsItem* item : window->scene()->items()) {
            if (auto* found = dynamic_cast<ServerPanel*>(item)) return found;
        }
        return nullptr;
    }
    // Reports a found box the way a facade does, from a thread that is not the GUI thread. The
    // join means the call has returned before the wait begins; the 50 ms of event loop then let
    // the window handle what was queued. Needs a Window first, since g_last is dereferenced.
    // Passing another version than the default makes the box an incompatible one.
    void answer(const char* ipv4, const char* name,
                uint32_t version = ServerList::kExpectedVersion) const {
        const ServerRecord record = makeServerRecord(ipv4, 8090, name, "TAVOBOX-0001", version);
        std::thread([record] { fake_factory::g_last->raiseServerFound(record); }).join();
        QTest::qWait(50);
    }
    // Positions are pixels in the view's viewport, written as fixed numbers in run(). Moving a
    // button in the main window means changing them there too.
    void click(QPointF at) const {
        QTest::mouseClick(window->viewport(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
        QTest::qWait(50);
    }
    QImage look() const { return withShadow(*host); }
    std::unique_ptr<QWidget> host;
    MainWindow* window;
};

struct IconPixmap {
    int width = 0;
    int height = 0;
    QByteArray bytes;
};

const QDBusArgument& operator>>(const QDBusArgument& in, IconPixmap& icon) {
    // The fields must be read in the order they travel: width, height, bytes. The writing operator
    // below has to keep the same order.
    in.beginStructure();
    in >> icon.width >> icon.height >> icon.bytes;
    in.endStructure();
    return in;
}
// Nothing here sends an icon, but qDBusRegisterMetaType needs both directions and works out the
// D-Bus signature by writing a default value through this operator.
QDBusArgument& operator<<(QDBusArgument& out, const IconPixmap& icon) {
    out.beginStructure();
    out << icon.width << icon.height << icon.bytes;
    out.endStructure();
    return out;
}

}  // namespace

// The macro specialises a Qt template and must stand at global scope, which is why the unnamed
// namespace is closed before it and opened again after it.
Q_DECLARE_METATYPE(IconPixmap)
Q_DECLARE_METATYPE(QList<IconPixmap>)

namespace {

// What the tray host gets: the largest picture of the icon's IconPixmap
// (ARGB32 in network byte order), drawn on a panel strip.
QImage trayAsTheHostSeesIt(const QString& service) {
    // The item lives in this process: answer it while waiting.
    QDBusMessage reply = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(service, "/StatusNotifierItem",
                                       "org.freedesktop.DBus.Properties", "Get")
            << QString("org.kde.StatusNotifierItem") << QString("IconPixmap"),
        QDBus::BlockWithGui);
    QImage strip(240, 40, QImage::Format_RGB32);
    strip.fill(QColor(40, 44, 52));
    if (reply.type() != QDBusMessage::ReplyMessage) {
        qWarning("no icon from the tray item: %s", qPrintable(reply.errorMessage()));
        return strip;
    }
    // Properties.Get wraps its answer in a variant, and a structured type inside arrives still
    // packed as a QDBusArgument. Hence the three steps before the list can be read.
    const QDBusArgument argument =
        reply.arguments().at(0).value<QDBusVariant>().variant().value<QDBusArgument>();
    QList<IconPixmap> icons;
    argument >> icons;
    IconPixmap best;
    qInfo("tray item offers %d pictures", int(icons.size()));
    // Only a strictly wider picture replaces the best one: widths 16, 32, 22 give 32, and of two
    // equal widths the first stays. With an empty list best keeps 0 by 0 and the pixel loops do
    // nothing.
    for (const IconPixmap& icon : icons) {
        if (icon.width > best.width) best = icon;
    }
    QImage icon(best.width, best.height, QImage::Format_ARGB32);
    for (int y = 0; y < best.height; ++y) {
        for (int x = 0; x < best.width; ++x) {
            // Four bytes a pixel, row by row: in a picture 22 wide, x 3 and y 1 start at byte 4 *
            // (22 + 3) = 100. Reading single bytes as A, R, G, B gives the same result whatever
            // the machine's byte order.
            const auto* p =
                reinterpret_cast<const uchar*>(best.bytes.constData()) + 4 * (y * best.width + x);
            icon.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0]));
        }
    }
    QPainter painter(&strip);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Scaled to 28 by 28 whatever its size; 6 pixels above and below centre it in the 40 pixel
    // strip.
    painter.drawImage(QRect(200, 6, 28, 28), icon);
    painter.setPen(Qt::white);
    painter.drawText(QRect(8, 0, 190, 40), Qt::AlignVCenter, "the tray shows:");
    return strip;
}

int run() {
    // Both types must be registered before the tray's answer is unpacked: the list has its own
    // signature, and its reading goes through the element's operators.
    qDBusRegisterMetaType<IconPixmap>();
    qDBusRegisterMetaType<QList<IconPixmap>>();
    installFontSubstitutes();
    QTemporaryDir cwd;
    QDir::setCurrent(cwd.path());
    bool ok = true;

    // First: Qt looks for a tray once, when the first tray icon is made.
    {
        // Declared before the Window, so the tray host is there when the window is built and
        // outlives it.
        FakeTrayHost tray;
        ok &= tray.start();
        Window w;
        w.click({298, 22});
        // The item registers over the bus some time after the click, so wait for it, at most 100 *
        // 50 ms = 5 s. The click must also have hidden the window.
        for (int i = 0; i < 100 && tray.items().isEmpty(); ++i) QTest::qWait(50);
        ok &= !tray.items().isEmpty() && !w.host->isVisible();
        if (!tray.items().isEmpty())
            ok &= save(trayAsTheHostSeesIt(tray.items().last()), "tray-state");
    }

    {
        // These pictures share one window, so their order matters: each click acts on the state
        // the previous one left.
        Window w;
        ok &= save(w.look(), "main-idle");
        w.answer("127.0.0.1", "Meeting Room 3");
        ok &= save(w.look(), "main-box-chosen");
        w.click({162, 184});
        ok &= save(w.look(), "main-mirroring");
        w.click({227, 274});
        ok &= save(w.look(), "main-mirroring-fullscreen");
        w.click({162, 184});
        w.click({161, 378});
        w.answer("127.0.0.2", "Room 5 (old)", 0x02000002);
        ok &= save(w.look(), "main-server-panel");
    }
    // The user cancelled the desktop's share dialog: a line under the button.
    {
        fake_factory::g_prepare = [](RecordingConductor& c) {
            c.log().setResult("startMirror", CONDUCTOR_SHARE_CANCELLED);
        };
        Window w;
        fake_factory::g_prepare = {};
        w.answer("127.0.0.1", "Meeting Room 3");
        w.click({162, 184});
        // The cancelled result comes back through the event loop after the click; the longer wait
        // gives the line time to appear.
        QTest::qWait(200);
        ok &= save(w.look(), "main-share-cancelled");
    }
    // Connecting: the box has not answered the login yet.
    {
        // Holds the login open until the picture is taken. The future is shared because the
        // handlers are copied into std::function objects, which a plain future would not allow.
        // The 30 s limit keeps a forgotten release from blocking for good.
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> answered = release->get_future().share();
        fake_factory::g_prepare = [answered](RecordingConductor& c) {
            c.log().setHandler("connectServer", [answered](const RecordedCall&) {
                answered.wait_for(std::chrono::seconds(30));
                return 0;
            });
        };
        Window w;
        fake_factory::g_prepare = {};
        w.answer("127.0.0.1", "Meeting Room 3");
        w.click({162, 184});
        ok &= save(w.look(), "main-connecting");
        // Let the login finish while the Window still exists, and give its result time to arrive
        // before the Window goes.
        release->set_value();
        QTest::qWait(200);
    }
    // Every message box, as the window shows it.
    struct Provoke {
        // The name becomes the file name. prepare sets up the facade before the Window is built
        // and may be empty; act then does what brings up the box.
        const char* name;
        std::function<void(RecordingConductor&)> prepare;
        std::function<void(Window&)> act;
    };
    const QList<Provoke> cases = {
        {"message-connect-failed",
         [](RecordingConductor& c) { c.log().setResult("connectServer", -6); },
         [](Window& w) {
             w.answer("127.0.0.1", "Meeting Room 3");
             w.click({162, 184});
         }},
        {"message-screen-full",
         {},
         [](Window& w) {
             w.answer("127.0.0.1", "Meeting Room 3");
             w.click({162, 184});
             // Raised from another thread, like a real facade's callback. This case and the next
             // differ only in the code: -15 here, 2 there.
             std::thread([] { fake_factory::g_last->raiseCallEnd(-15); }).join();
         }},
        {"message-connection-lost",
         {},
         [](Window& w) {
             w.answer("127.0.0.1", "Meeting Room 3");
             w.click({162, 184});
             std::thread([] { fake_factory::g_last->raiseCallEnd(2); }).join();
         }},
        {"message-version-mismatch",
         {},
         [](Window& w) {
             w.answer("127.0.0.2", "Room 5 (old)", 0x02000002);
             w.click({161, 378});
             // The click before opens the server panel; wait before clicking the box's row inside
             // it.
             QTest::qWait(300);
             w.click({100, 85});
         }},
        {"message-profile-unreadable",
         [](RecordingConductor& c) {
             // This box comes without any action, from building the window alone. That is why the
             // catcher and the timer below are running before the Window is made.
             c.log().setThrow("setMirrorMode", "TavoClient.ini: cannot open file");
         },
         [](Window&) {}},
        {"message-no-screen-share",
         [](RecordingConductor& c) {
             // The environment belongs to the whole process, so this value also holds for the
             // Windows made after this case.
             qputenv("XDG_CURRENT_DESKTOP", "GNOME");
             c.sharePackage = "xdg-desktop-portal-gnome";
             c.log().setResult("startMirror", CONDUCTOR_NO_SCREEN_SHARE);
         },
         [](Window& w) {
             w.answer("127.0.0.1", "Meeting Room 3");
             w.click({162, 184});
         }},
        {"message-share-without-stream",
         [](RecordingConductor& c) { c.log().setResult("startMirror", CONDUCTOR_NO_SHARE_STREAM); },
         [](Window& w) {
             w.answer("127.0.0.1", "Meeting Room 3");
             w.click({162, 184});
         }},
        {"message-address-invalid",
         {},
         [](Window& w) { emit w.panel()->manualSetupServer(QUrl("//:9000")); }},
    };
    for (const Provoke& c : cases) {
        // With false the box stays open until the timer below has its picture and closes it.
        MessageCatcher catcher(false);
        QImage picture;
        // A message box runs its own loop: take the picture from inside it.
        QTimer shoot;
        // Fires inside the box's nested loop, while act() may still be held up by that box. The
        // picture must be grabbed before closeOpen(), which ends the loop. If the box is not
        // exposed yet, a later tick tries again.
        QObject::connect(&shoot, &QTimer::timeout, [&] {
            if (QMessageBox* box = catcher.open()) {
                if (QTest::qWaitForWindowExposed(box)) {
                    picture = box->grab().toImage();
                    catcher.closeOpen();
                }
            }
        });
        shoot.start(50);
        fake_factory::g_prepare = c.prepare;
        Window w;
        fake_factory::g_prepare = {};
        c.act(w);
        for (int i = 0; i < 100 && picture.isNull(); ++i) QTest::qWait(50);
        // A box that never came leaves the picture null: nothing is saved and the run counts as
        // failed, but the other cases go on.
        ok &= !picture.isNull() && save(picture, c.name);
    }

    // An English system.
    QTranslator english;
    ok &= english.load(QStringLiteral(TAVO_TRANSLATIONS_DIR "/en.qm"));
    // Installed before the Window is built, so that its texts are looked up in English from the
    // start.
    QCoreApplication::installTranslator(&english);
    {
        Window w;
        ok &= save(w.look(), "main-idle-en");
        w.answer("127.0.0.1", "Meeting Room 3");
        w.click({162, 184});
        ok &= save(w.look(), "main-mirroring-en");
        w.click({227, 274});
        ok &= save(w.look(), "main-mirroring-fullscreen-en");
    }
    // Taken out again so that the language loop below starts from the program's own texts.
    QCoreApplication::removeTranslator(&english);

    // The languages as the program chooses them for a system locale, with Qt's
    // own button texts: the window and a message box in each.
    for (const char* name : {"zh_CN", "en_US", "de_DE"}) {
        const QLocale locale(QString::fromLatin1(name));
        QTranslator program;
        QTranslator qt;
        // Installed only when a file was found. For zh_CN there is none, and the window keeps its
        // built-in Chinese texts.
        if (loadTranslation(program, locale, {QStringLiteral(TAVO_TRANSLATIONS_DIR)}))
            QCoreApplication::installTranslator(&program);
        if (loadQtTranslation(qt, locale)) QCoreApplication::installTranslator(&qt);
        MessageCatcher catcher(false);
        QImage message;
        QTimer shoot;
        QObject::connect(&shoot, &QTimer::timeout, [&] {
            if (QMessageBox* box = catcher.open()) {
                if (QTest::qWaitForWindowExposed(box)) {
                    message = box->grab().toImage();
                    catcher.closeOpen();
                }
            }
        });
        shoot.start(50);
        fake_factory::g_prepare = [](RecordingConductor& c) { c.log().setResult("connectServer", -6); };
        {
            // The inner scope destroys the Window before the translators are removed, so it is not
            // told of another language change.
            Window w;
            fake_factory::g_prepare = {};
            w.answer("127.0.0.1", "Meeting Room 3");
            ok &= save(w.look(), QString("lang-%1-window").arg(name));
            w.click({162, 184});
            for (int i = 0; i < 100 && message.isNull(); ++i) QTest::qWait(50);
            ok &= !message.isNull() && save(message, QString("lang-%1-message").arg(name));
        }
        // Removing a translator that was never installed does no harm, so the results of the two
        // loads need not be remembered.
        QCoreApplication::removeTranslator(&program);
        QCoreApplication::removeTranslator(&qt);
    }
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // Checked after QApplication is made, because Qt takes its own options, such as -platform, out
    // of argc and argv. Exit status 2 means wrong usage, 1 a picture that failed.
    if (argc != 2) {
        qCritical("usage: tavo_app_screenshots FOLDER");
        return 2;
    }
    g_out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(g_out);
    return run();
}
