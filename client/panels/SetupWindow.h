// The typed-address dialog: one field for "host" or "host:port" and a save
// button. Owned by the server panel; GUI thread only. Save (or Return/Enter in
// the field) sends the address as a URL and hides the dialog; an address that
// cannot name a host is refused with a short message in the dialog instead.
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

    // Opens the dialog again with `message` about the address it sent (a host
    // name that did not resolve); the field keeps its text.
    void refuse(const QString& message);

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
    GraphicsLineEditItem* m_field;
    QGraphicsSimpleTextItem* m_message;
};
