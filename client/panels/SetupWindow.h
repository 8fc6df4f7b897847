// The typed-address dialog: one field for "host" or "host:port" and a find
// button. Owned by the server panel; GUI thread only. Find (or Return/Enter in
// the field) sends the address as a URL and says that it is looking; the dialog
// stays open until the owner reports the box's answer (found) or its absence
// (refuse). An address that cannot name a host is refused at once with a short
// message in the dialog instead.
#pragma once

#include "graphics/GraphicsWidget.h"

#include <QUrl>

class GraphicsLineEditItem;
class QGraphicsSimpleTextItem;

class SetupWindow : public GraphicsWidget {
    Q_OBJECT
public:
    explicit SetupWindow(QGraphicsItem* parent = nullptr);

    GraphicsLineEditItem* field() const { return m_field; }
    // The refusal shown for the last address, empty when there is none.
    QString message() const;
    // What the dialog says while it waits for the box, empty otherwise.
    QString status() const { return m_status; }

    // Shows (opens again) the dialog with a refusal of the address it sent:
    // `format` with `name` for its %1 (a host name that did not resolve, an
    // address where no box answered). A long name gives way in its middle, so
    // the message's own words stay whole; the field keeps its text.
    void refuse(const QString& format, const QString& name);
    // The box at the address sent has answered: the dialog closes.
    void found();

    // Checks typed text: empty when it names a host with an optional port
    // (1 to 65535), else the text to show. `url` gets the parsed address.
    static QString checkAddress(const QString& text, QUrl* url);

signals:
    void setup(QUrl url);

protected:
    void showEvent(QShowEvent* event) override;
    // Escape closes the dialog; the focus goes back to the page below it.
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void saveClicked();

private:
    // One line under the field: a refusal in red, or the grey "looking" text.
    void showLine(const QString& text, bool refusal);

    GraphicsLineEditItem* m_field;
    QGraphicsSimpleTextItem* m_message;
    QString m_status;
};
