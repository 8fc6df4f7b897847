// Answers the modal message boxes a test provokes: while it lives, every box
// that becomes the active modal window is recorded and closed with its OK
// button. Polling runs inside the box's own nested event loop. GUI thread.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

struct ShownMessage {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
};

class MessageCatcher : public QObject {
    Q_OBJECT
public:
    // With `close` false the boxes are recorded and left open (for pictures);
    // closeOpen() closes them.
    explicit MessageCatcher(bool close = true) : m_close(close) {
        connect(&m_poll, &QTimer::timeout, this, &MessageCatcher::poll);
        m_poll.start(10);
    }

    QList<ShownMessage> shown;

    QStringList texts() const {
        QStringList result;
        for (const ShownMessage& message : shown) result << message.text;
        return result;
    }

    QMessageBox* open() const {
        return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    }

    void closeOpen() {
        if (QMessageBox* box = open()) box->button(QMessageBox::Ok)->click();
    }

private slots:
    void poll() {
        QMessageBox* box = open();
        if (!box || box == m_seen) return;
        m_seen = box;
        shown.append({box->icon(), box->windowTitle(), box->text(), box->standardButtons()});
        if (m_close) box->button(QMessageBox::Ok)->click();
    }

private:
    QTimer m_poll;
    bool m_close;
    QPointer<QMessageBox> m_seen;
};
