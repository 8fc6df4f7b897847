#pragma once
// Helpers of the panel and settings window tests: a real frameless view on a real
// scene, clicks and wheel turns at scene positions through the view, the visible
// items of a type, and closing the modal message box a slot opens.

#include <QAbstractButton>
#include <QApplication>
#include <QGraphicsScene>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <memory>

#include "ItemTestKit.h"
#include "graphics/GraphicsWindow.h"

// A shown view of `size` whose scene coordinates equal its viewport's.
class SceneView {
public:
    explicit SceneView(QSizeF size = QSizeF(322, 570))
        : m_scene(new QGraphicsScene(QRectF(QPointF(0, 0), size))), m_view(m_scene, nullptr) {
        m_view.setAlignment(Qt::AlignLeft | Qt::AlignTop);
        m_view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_view.resize(size.toSize());
        m_view.show();
        QApplication::setActiveWindow(&m_view);
        if (!QTest::qWaitForWindowExposed(&m_view)) qWarning("the test view was not exposed");
    }

    QGraphicsScene& scene() { return *m_scene; }
    GraphicsWindow& view() { return m_view; }

private:
    QGraphicsScene* m_scene;  // owned by the view
    GraphicsWindow m_view;
};

// A click (press and release at one spot) at a scene position of `view`.
inline void clickAt(QGraphicsView& view, QPointF scenePos) {
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, view.mapFromScene(scenePos));
}

inline void clickOn(QGraphicsView& view, QGraphicsItem* item) {
    clickAt(view, item->sceneBoundingRect().center());
}

// One vertical wheel step of `delta` (120 is one notch away from the user).
inline void wheelAt(QGraphicsView& view, QPointF scenePos, int delta) {
    const QPoint pos = view.mapFromScene(scenePos);
    QWheelEvent event(pos, view.viewport()->mapToGlobal(pos), QPoint(), QPoint(0, delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.viewport(), &event);
}

// The visible items of type T in the scene, top to bottom.
template <typename T>
QList<T*> visibleItems(QGraphicsScene& scene) {
    QList<T*> found;
    for (QGraphicsItem* item : scene.items()) {
        if (auto* t = dynamic_cast<T*>(item); t && t->isVisible()) found << t;
    }
    std::sort(found.begin(), found.end(),
              [](T* a, T* b) { return a->scenePos().y() < b->scenePos().y(); });
    return found;
}

// Whether `item` can be seen: visible, and not outside the clipping of its ancestors.
inline bool isShownOnScreen(QGraphicsItem* item) {
    if (!item->isVisible()) return false;
    const QRectF rect = item->sceneBoundingRect();
    for (QGraphicsItem* p = item->parentItem(); p; p = p->parentItem()) {
        if ((p->flags() & QGraphicsItem::ItemClipsChildrenToShape) &&
            !p->sceneBoundingRect().intersects(rect))
            return false;
    }
    return true;
}

// A 1-pixel line of the theme's teal on an item's edge, antialiased: a pixel
// clearly tinted towards teal rather than white or grey.
inline bool isTealTint(QRgb pixel) {
    return qGreen(pixel) - qRed(pixel) > 30 && qBlue(pixel) - qRed(pixel) > 25;
}

// Watches for the next modal message box, notes its title and text and presses
// its OK button. Start it before the action that opens the box.
class MessageBoxCloser {
public:
    MessageBoxCloser() {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            ++m_count;
            m_title = box->windowTitle();
            m_text = box->text();
            m_icon = box->icon();
            if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                ok->click();
            else
                box->reject();
        });
        m_timer.start();
    }

    int count() const { return m_count; }
    QString title() const { return m_title; }
    QString text() const { return m_text; }
    QMessageBox::Icon icon() const { return m_icon; }

private:
    QTimer m_timer;
    int m_count = 0;
    QString m_title;
    QString m_text;
    QMessageBox::Icon m_icon = QMessageBox::NoIcon;
};
