/*
 * Finds, opens and shows the user guide. findGuideDir picks the folder, and showGuide checks that
 * the file can be read, then reuses or creates the owner's help window. The window sends each
 * clicked link through openLink, so local pages stay in its browser.
 */
#include "mainwnd/HelpWindow.h"

#include "res/Icons.h"
#include "ui/Prompt.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

QString CHelpWindow::findGuideDir(const QString &appDir) {
    const QDir dir(appDir);
    // Candidates are tried in order, so a guide beside the program wins over an installed one.
    for (const QString &candidate :
         {dir.absolutePath(), dir.absoluteFilePath(QStringLiteral("../share/pointkeeper"))}) {
        if (QFileInfo(QDir(candidate).absoluteFilePath(guideFileName())).isFile())
            return QDir::cleanPath(candidate);
    }
    return dir.absolutePath();
}

CHelpWindow *CHelpWindow::showGuide(QWidget *owner, const QString &guidePath) {
    QFile guide(guidePath);
    // Opening the file only checks that it can be read; the browser loads it by URL later.
    if (!QFileInfo(guidePath).isFile() || !guide.open(QIODevice::ReadOnly)) {
        Prompt::warning(owner, QStringLiteral("无法打开使用说明，请保证它在当前目录下!"));
        return nullptr;
    }
    guide.close();
    CHelpWindow *window =
        owner ? owner->findChild<CHelpWindow *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    if (!window)
        window = new CHelpWindow(guidePath, owner);
    window->showNormal();
    window->raise();
    window->activateWindow();
    return window;
}

CHelpWindow::CHelpWindow(const QString &guidePath, QWidget *owner) : QWidget(owner, Qt::Window) {
    setObjectName(QStringLiteral("helpWindow"));
    // Closing deletes the window, so the next showGuide builds a new one.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("青禾客户积分管理系统 v2.0 使用说明"));
    setWindowIcon(Icons::icon(175));

    m_browser = new QTextBrowser(this);
    m_browser->setObjectName(QStringLiteral("guideBrowser"));
    // The browser does not follow links itself; anchorClicked hands each one to openLink.
    m_browser->setOpenLinks(false);
    connect(m_browser, &QTextBrowser::anchorClicked, this, &CHelpWindow::openLink);

    auto *back = new QPushButton(QStringLiteral("后退"), this);
    back->setObjectName(QStringLiteral("backButton"));
    back->setEnabled(false);
    auto *forward = new QPushButton(QStringLiteral("前进"), this);
    forward->setObjectName(QStringLiteral("forwardButton"));
    forward->setEnabled(false);
    auto *home = new QPushButton(QStringLiteral("目录"), this);
    home->setObjectName(QStringLiteral("homeButton"));
    auto *close = new QPushButton(QStringLiteral("关闭"), this);
    close->setObjectName(QStringLiteral("closeButton"));
    for (QPushButton *b : {back, forward, home, close})
        b->setAutoDefault(false);
    connect(back, &QPushButton::clicked, m_browser, &QTextBrowser::backward);
    connect(forward, &QPushButton::clicked, m_browser, &QTextBrowser::forward);
    connect(home, &QPushButton::clicked, m_browser, &QTextBrowser::home);
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    // Back and forward stay disabled until the browser's history has somewhere to go.
    connect(m_browser, &QTextBrowser::backwardAvailable, back, &QPushButton::setEnabled);
    connect(m_browser, &QTextBrowser::forwardAvailable, forward, &QPushButton::setEnabled);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(back);
    buttons->addWidget(forward);
    buttons->addWidget(home);
    buttons->addStretch();
    buttons->addWidget(close);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(m_browser, 1);
    resize(960, 720);

    m_browser->setSource(QUrl::fromLocalFile(QFileInfo(guidePath).absoluteFilePath()));
}

void CHelpWindow::openLink(const QUrl &url) {
    // Resolved against the current page, so a relative link in the guide becomes a full URL before
    // the local or qrc test.
    const QUrl target = m_browser->source().resolved(url);
    if (target.isLocalFile() || target.scheme() == u"qrc")
        m_browser->setSource(target);
    else
        QDesktopServices::openUrl(target);
}
