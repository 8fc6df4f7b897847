#include "panels/GraphicsLineEditItem.h"
#include "GuiThread.h"

#include <QKeyEvent>
#include <QScopedValueRollback>
#include <QStyle>
#include <QStyleOptionGraphicsItem>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>

GraphicsLineEditItem::GraphicsLineEditItem(QGraphicsItem* parent) : QGraphicsTextItem(parent) {
    TC_ASSERT_GUI_THREAD();
    setTextInteractionFlags(Qt::TextEditorInteraction);
    // Wide letters may still run past the text width: they are cut at the frame.
    setFlag(ItemClipsToShape);
    QTextOption option = document()->defaultTextOption();
    option.setWrapMode(QTextOption::NoWrap);
    document()->setDefaultTextOption(option);
    connect(document(), &QTextDocument::contentsChanged, this,
            &GraphicsLineEditItem::keepOneLine);
}

void GraphicsLineEditItem::setMaxLength(int length) {
    TC_ASSERT_GUI_THREAD();
    m_maxLength = length;
    keepOneLine();
}

void GraphicsLineEditItem::keepOneLine() {
    TC_ASSERT_GUI_THREAD();
    // The edits below change the document again; they need no second pass.
    if (m_mending) return;
    QScopedValueRollback<bool> mending(m_mending, true);
    QTextDocument* doc = document();
    // Document cursors: the editor's own cursor moves along with these edits.
    while (doc->blockCount() > 1) {
        QTextCursor join(doc->firstBlock());
        join.movePosition(QTextCursor::EndOfBlock);
        join.deleteChar();
    }
    for (QTextCursor soft = doc->find(QString(QChar::LineSeparator)); !soft.isNull();
         soft = doc->find(QString(QChar::LineSeparator), soft))
        soft.removeSelectedText();
    const int length = doc->characterCount() - 1;  // without the closing separator
    if (m_maxLength > 0 && length > m_maxLength) {
        QTextCursor tail(doc);
        tail.setPosition(m_maxLength);
        tail.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        tail.removeSelectedText();
    }
}

void GraphicsLineEditItem::keyPressEvent(QKeyEvent* event) {
    TC_ASSERT_GUI_THREAD();
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        emit returnPressed();
        return;
    }
    // Escape belongs to the dialog around the field (it closes it).
    if (event->key() == Qt::Key_Escape) {
        event->ignore();
        return;
    }
    QGraphicsTextItem::keyPressEvent(event);
}

void GraphicsLineEditItem::paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
                                 QWidget* widget) {
    TC_ASSERT_GUI_THREAD();
    QStyleOptionGraphicsItem plain(*option);
    plain.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    QGraphicsTextItem::paint(painter, &plain, widget);
}
