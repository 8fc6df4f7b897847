// The main window at 100 %, 150 % and 200 % font scaling, as desktops set it
// (the X resource Xft.dpi 96, 144, 192): each scale is a child copy of this
// program started on the same X server after the resource is set; it shows the
// real window (recording facade) and saves a picture of it. The window must
// grow as a whole: its size by the scale, and its painting, brought back to
// 100 %, the same as at 100 %. The pictures stay in the folder given by
// TAVO_SCREENSHOT_DIR for a person to look at.
#include "FakeFactory.h"
#include "HostWindow.h"
#include "MainWindow.h"
#include "config/ConfigWindow.h"
#include "graphics/GraphicsTheme.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QScreen>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstring>

namespace {

// The child: one picture of the window at the scale the X server gives.
int shoot(int argc, char* argv[], const QString& out) {
    enableHighDpiScaling();
    QApplication app(argc, argv);
    installFontSubstitutes();
    QTemporaryDir dir;  // no list of boxes, no profile read from elsewhere
    QDir::setCurrent(dir.path());
    QWidget host;
    auto* window = new MainWindow(&host);
    setUpHostWindow(host, *window);
    host.show();
    if (!QTest::qWaitForWindowExposed(&host)) return 2;
    const ServerRecord box = makeServerRecord("10.0.0.1", 8090, "Meeting Room 3");
    fake_factory::g_last->raiseServerFound(box);
    QTest::qWait(200);
    if (!host.grab().toImage().save(out)) return 3;
    // The settings window, opened as the program does: on the screen as a
    // whole, 800 x 600 at 100 % and made smaller where the screen is.
    window->requestConfigPanel();
    ConfigWindow* settings = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<ConfigWindow*>(top)) settings = found;
    if (!settings || !QTest::qWaitForWindowExposed(settings)) return 4;
    const QRect available = settings->screen()->availableGeometry();
    const QRect placed = settings->frameGeometry();
    std::printf("settings window %dx%d at %d,%d on %dx%d\n", placed.width(), placed.height(), placed.x(), placed.y(),
                available.width(), available.height());
    if (!available.contains(placed)) return 5;
    const QString picture = QFileInfo(out).dir().filePath("settings-" + QFileInfo(out).fileName());
    return settings->grab().toImage().save(picture) ? 0 : 6;
}

// Mean difference of the colour channels, 0 to 255.
double difference(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    if (x.size() != y.size()) return 255;
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            sum += std::abs(qRed(p[col]) - qRed(q[col])) + std::abs(qGreen(p[col]) - qGreen(q[col])) +
                   std::abs(qBlue(p[col]) - qBlue(q[col])) + std::abs(qAlpha(p[col]) - qAlpha(q[col]));
        }
    }
    return sum / (4.0 * x.width() * x.height());
}

}  // namespace

class HighDpiTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void windowScalesAsAWhole_data();
    void windowScalesAsAWhole();

private:
    QImage pictureAt(int dpi);
    QString m_out;
    QImage m_normal;
};

QImage HighDpiTest::pictureAt(int dpi) {
    QProcess xrdb;
    xrdb.start("xrdb", {"-merge"});
    xrdb.write(QByteArray("Xft.dpi: ") + QByteArray::number(dpi) + "\n");
    xrdb.closeWriteChannel();
    if (!xrdb.waitForFinished(10000) || xrdb.exitCode() != 0) return QImage();
    const QString file = QDir(m_out).filePath(QString("dpi-%1.png").arg(dpi * 100 / 96));
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"--shoot", file});
    if (!child.waitForFinished(60000) || child.exitCode() != 0) return QImage();
    return QImage(file);
}

void HighDpiTest::initTestCase() {
    m_out = qEnvironmentVariable("TAVO_SCREENSHOT_DIR", QDir::tempPath());
    QVERIFY(QDir().mkpath(m_out));
    m_normal = pictureAt(96);
    QVERIFY(!m_normal.isNull());
    QCOMPARE(m_normal.size(), QSize(362, 535));
}

void HighDpiTest::windowScalesAsAWhole_data() {
    QTest::addColumn<int>("dpi");
    QTest::newRow("150 %") << 144;
    QTest::newRow("200 %") << 192;
}

void HighDpiTest::windowScalesAsAWhole() {
    QFETCH(int, dpi);
    const QImage picture = pictureAt(dpi);
    QVERIFY(!picture.isNull());
    const double scale = dpi / 96.0;
    QCOMPARE(picture.size(), QSize(qRound(362 * scale), qRound(535 * scale)));
    const QImage back = picture.scaled(m_normal.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    back.save(QDir(m_out).filePath(QString("dpi-%1-at-100.png").arg(dpi * 100 / 96)));
    // Fonts, pictures and lines grown with the window: little differs but the
    // smoothing of edges. Texts at their 100 % size in a doubled window, or
    // doubled in a window of 100 %, differ by far more.
    const double off = difference(back, m_normal);
    qInfo("%d dpi: %.2f from the 100 %% picture", dpi, off);
    QVERIFY2(off < 6.0, qPrintable(QString::number(off)));
}

int main(int argc, char* argv[]) {
    if (argc == 3 && std::strcmp(argv[1], "--shoot") == 0)
        return shoot(argc, argv, QString::fromLocal8Bit(argv[2]));
    QApplication app(argc, argv);
    HighDpiTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "HighDpiTest.moc"
