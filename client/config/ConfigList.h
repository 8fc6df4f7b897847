// A list of radio rows (ConfigLabel) on one tab of the configuration window.
// Owned by its parent item; GUI thread only. A click checks the clicked row,
// clears the others and reports the row's position, also when it was checked
// already; the window decides what the choice does.
#pragma once

#include "graphics/GraphicsWidget.h"

#include <QString>

class ConfigLabel;
class QGraphicsLinearLayout;

class ConfigList : public GraphicsWidget {
    Q_OBJECT
public:
    explicit ConfigList(QGraphicsItem* parent = nullptr);

    // A row; `detail`, when given, is a line under it that says what it does.
    void addItem(const QString& text, const QString& detail = QString());
    // Checks one row and leaves the others as they are (for building the list).
    void setChecked(int index);
    // Checks one row and clears the others, without reporting a choice.
    void checkOnly(int index);

    int count() const;
    ConfigLabel* row(int index) const;
    // The first checked row, -1 when none is.
    int checkedIndex() const;

signals:
    void selected(int index);

private slots:
    void clicked();

private:
    QGraphicsLinearLayout* m_layout;
};
