#include "panels/SetupWindow.h"
#include "GuiThread.h"

#include "graphics/ConfigCloseButton.h"
#include "panels/GraphicsLineEditItem.h"
#include "graphics/GraphicsTheme.h"
#include "panels/PanelLook.h"
#include "graphics/RoundedRectButton.h"

#include <QGraphicsRectItem>
#include <QKeyEvent>
#include <QGraphicsSimpleTextItem>
#include <QFontMetricsF>
#include <QPen>
#include <QRegularExpression>
#include <QTextDocument>

#include <algorithm>

namespace {
// The longest host name DNS carries; the main window resolves names to an IPv4
// address before it probes.
constexpr int kMaxHostLength = 253;
// A name of that length with ":65535" after it.
constexpr int kMaxFieldLength = kMaxHostLength + 6;
// The line under the field, inside the dialog's frame.
constexpr qreal kMessageWidth = 240;
// `format` with `name` for its %1, the name's middle given up so that the whole
// fits the line: the message's own words stay whole.
QString fitName(const QFontMetricsF& metrics, const QString& format, const QString& name) {
    const qreal room = kMessageWidth - metrics.horizontalAdvance(QString(format).replace("%1", QString()));
    return format.arg(metrics.elidedText(name, Qt::ElideMiddle, std::max<qreal>(room, 40)));
}

}  // namespace

SetupWindow::SetupWindow(QGraphicsItem* parent) : GraphicsWidget(parent) {
    TC_ASSERT_GUI_THREAD();
    resize(280, 160);
    panel_look::addFrame(this, QSizeF(280, 160));
    panel_look::addTitle(this, tr("手动添加主机"), QPointF(20, 20));

    m_field = new GraphicsLineEditItem(this);
    m_field->setPos(20, 65);
    m_field->setTextWidth(240);
    m_field->setMaxLength(kMaxFieldLength);
    new QGraphicsRectItem(0, 0, 240, 21, m_field);

    m_message = new QGraphicsSimpleTextItem(this);
    m_message->setPos(20, 90);
    m_message->setFont(buttonFont("Microsoft YaHei", 9, QFont::Normal));
    m_message->setBrush(QColor(230, 80, 80));

    auto* save = panel_look::addActionButton(this, tr("查找"), QPointF(100, 110));
    auto* cross = new ConfigCloseButton(graphicsTheme().primaryColor, this);
    cross->setPos(240, 20);

    connect(save, &GraphicsButton::clicked, this, &SetupWindow::saveClicked);
    connect(m_field, &GraphicsLineEditItem::returnPressed, this, &SetupWindow::saveClicked);
    connect(cross, &GraphicsButton::clicked, this, &SetupWindow::close);
    // A refusal is about the text that was saved; once edited it no longer applies.
    connect(m_field->document(), &QTextDocument::contentsChanged, this, [this] { showLine(QString(), false); });
}

QString SetupWindow::message() const {
    TC_ASSERT_GUI_THREAD();
    return m_status.isEmpty() ? m_message->text() : QString();
}

void SetupWindow::showLine(const QString& text, bool refusal) {
    TC_ASSERT_GUI_THREAD();
    m_status = refusal ? QString() : text;
    m_message->setBrush(refusal ? QColor(230, 80, 80) : QColor(102, 102, 102));
    m_message->setText(text);
    m_message->setToolTip(QString());
}

QString SetupWindow::checkAddress(const QString& text, QUrl* url) {
    QString typed = text.trimmed();
    // An address pasted from a browser's bar ("http://10.0.0.5/"): the host and
    // port are what counts; the box speaks no web protocol anyway.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    const QRegularExpressionMatch schemeMatch = scheme.match(typed);
    if (schemeMatch.hasMatch()) {
        typed.remove(0, schemeMatch.capturedLength());
        if (typed.endsWith('/')) typed.chop(1);
    }
    *url = QUrl(QStringLiteral("//") + typed, QUrl::TolerantMode);
    if (typed.isEmpty()) return tr("请输入主机地址");

    const int colon = typed.lastIndexOf(':');
    if (colon >= 0 && colon + 1 < typed.size()) {
        bool ok = false;
        const uint port = typed.mid(colon + 1).toUInt(&ok);
        if (!ok || port == 0 || port > 65535) return tr("端口无效");
    }
    // Only IPv4 addresses and plain ASCII names: the record field is Latin-1 text.
    const QString host = url->host();
    const bool ascii =
        std::all_of(host.begin(), host.end(), [](QChar c) { return c.unicode() < 128; });
    if (!url->isValid() || host.isEmpty() || !ascii || host.contains(':') ||
        !url->userInfo().isEmpty() || !url->path().isEmpty() || url->hasQuery() ||
        url->hasFragment())
        return tr("主机地址无效");
    if (host.toLatin1().size() > kMaxHostLength) return tr("主机地址过长");
    return QString();
}

void SetupWindow::refuse(const QString& format, const QString& name) {
    TC_ASSERT_GUI_THREAD();
    show();
    // A long host name would run out of the dialog.
    const QString whole = format.arg(name);
    showLine(fitName(QFontMetricsF(m_message->font()), format, name), true);
    if (m_message->text() != whole) m_message->setToolTip(whole);
}

void SetupWindow::found() {
    TC_ASSERT_GUI_THREAD();
    showLine(QString(), false);
    hide();
}

void SetupWindow::showEvent(QShowEvent* event) {
    TC_ASSERT_GUI_THREAD();
    GraphicsWidget::showEvent(event);
    showLine(QString(), false);
    m_field->setFocus();
}

void SetupWindow::saveClicked() {
    TC_ASSERT_GUI_THREAD();
    QUrl url;
    const QString refusal = checkAddress(m_field->toPlainText(), &url);
    if (!refusal.isEmpty()) {
        showLine(refusal, true);
        return;
    }
    // Open until the box answers or is found absent: the user sees which.
    showLine(fitName(QFontMetricsF(m_message->font()), tr("正在查找 %1 上的主机…"), url.host()), false);
    emit setup(url);
}

void SetupWindow::keyPressEvent(QKeyEvent* event) {
    TC_ASSERT_GUI_THREAD();
    if (event->key() != Qt::Key_Escape) {
        GraphicsWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    close();
    if (parentItem() && (parentItem()->flags() & ItemIsFocusable)) parentItem()->setFocus();
}
