// Writes a picture of every item of the toolkit in both states, and the main window's
// two looks put together from them, into the folder given as the argument, for a
// person to look at. Exits non-zero when a picture cannot be written.

#include <QApplication>
#include <QDir>
#include <QGraphicsLineItem>
#include <QGraphicsRectItem>
#include <QPainter>
#include <cstdio>

#include "ItemTestKit.h"
#include "graphics/MinimizeButton.h"

namespace {
bool save(const QImage& image, const QDir& dir, const QString& name) {
    const QString path = dir.filePath(name + ".png");
    if (!image.save(path)) {
        std::fprintf(stderr, "gallery: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// The main window's scene as its owner lays it out, for the idle or the mirroring look.
QImage mainWindow(bool mirroring, const QString& boxName) {
    const GraphicsTheme& theme = graphicsTheme();
    QGraphicsScene scene(0, 0, 322, 495);
    scene.setBackgroundBrush(Qt::white);
    auto* root = new QGraphicsWidget;
    root->resize(322, 495);
    (new MinimizeButton(root))->setPos(252, 12);
    (new ConfigCloseButton(theme.primaryColor, root))->setPos(288, 12);
    scene.addLine(11, 40, 311, 40, theme.linePen);
    auto* main = new MainButton(root);
    main->setPos(40, 62);
    main->checked = mirroring;
    auto* fullscreen = new FullscreenButton(root);
    fullscreen->setPos(190, 237);
    fullscreen->setVisible(mirroring);
    scene.addLine(0, 332, 163, 332, QPen(QColor(152, 146, 254), 3));
    scene.addLine(163, 332, 326, 332, QPen(QColor(253, 177, 93), 3));
    scene.addRect(0, 332.5, 326, 90, Qt::NoPen, theme.primaryColor);
    auto* server = new RoundedRectButton(QSizeF(262, 39), root);
    server->setPos(30, 359);
    server->checked = true;
    server->text = boxName;
    (new ConfigButton(root))->setPos(29, 442);
    (new ExitButton(root))->setPos(227, 448);
    scene.addItem(root);
    return renderScene(scene, scene.sceneRect(), Qt::white);
}
}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s output-folder\n", argv[0]);
        return 2;
    }
    QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.mkpath(".")) return 1;
    ThemeScope theme;

    const int scale = 2;
    QList<QImage> rows;
    bool ok = true;
    for (const auto& [name, make] : allButtons()) {
        QImage pair[2];
        for (bool checked : {false, true}) {
            QGraphicsScene scene;
            GraphicsButton* button = make();
            button->checked = checked;
            scene.addItem(button);
            // The pill button sits on the teal band of the main window.
            const QColor background = qstrcmp(name, "RoundedRectButton") == 0
                                          ? theme.theme().primaryColor
                                          : QColor(Qt::white);
            pair[checked] = renderItem(button, background);
            ok &= save(pair[checked], dir,
                       QString::fromLatin1(name) + (checked ? "_checked" : "_unchecked"));
        }
        rows << pair[0] << pair[1];
    }
    const QImage idle = mainWindow(false, QStringLiteral("请选择主机"));
    const QImage mirroring = mainWindow(true, QStringLiteral("会议室 A"));
    ok &= save(idle, dir, "MainWindow_idle");
    ok &= save(mirroring, dir, "MainWindow_mirroring");

    // One sheet at twice the size: every item unchecked beside checked, in rows.
    int width = 0, height = 0;
    for (int i = 0; i < rows.size(); i += 2) {
        width = qMax(width, (rows[i].width() + rows[i + 1].width() + 30) * scale);
        height += (qMax(rows[i].height(), rows[i + 1].height()) + 10) * scale;
    }
    QImage sheet(width, height + 10, QImage::Format_ARGB32);
    sheet.fill(QColor(230, 230, 230));
    QPainter painter(&sheet);
    int y = 10;
    for (int i = 0; i < rows.size(); i += 2) {
        painter.drawImage(QRect(10, y, rows[i].width() * scale, rows[i].height() * scale), rows[i]);
        painter.drawImage(QRect(20 + rows[i].width() * scale, y, rows[i + 1].width() * scale,
                                rows[i + 1].height() * scale),
                          rows[i + 1]);
        y += (qMax(rows[i].height(), rows[i + 1].height()) + 10) * scale;
    }
    painter.end();
    ok &= save(sheet, dir, "sheet");
    QImage windows(idle.width() * 2 + 30, idle.height() + 20, QImage::Format_ARGB32);
    windows.fill(QColor(230, 230, 230));
    painter.begin(&windows);
    painter.drawImage(10, 10, idle);
    painter.drawImage(idle.width() + 20, 10, mirroring);
    painter.end();
    ok &= save(windows, dir, "MainWindow_both");
    std::printf("gallery: pictures in %s\n", qPrintable(dir.absolutePath()));
    return ok ? 0 : 1;
}
