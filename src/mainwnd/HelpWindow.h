#pragma once

#include <QString>
#include <QWidget>

class QTextBrowser;
class QUrl;

// The user guide in a window of the program: the guide shipped with it (an HTML file with
// its pictures) shown in a QTextBrowser, so that it works on a computer without a web
// browser. Links inside the guide stay in the window; links to outside pages open in the
// browser.
class CHelpWindow : public QWidget {
    Q_OBJECT
public:
    // The guide's file name, beside the program or in its installed data folder.
    static QString guideFileName() { return QStringLiteral("pointguide.html"); }
    // Where the guide lies for a program in appDir: appDir itself when the guide is there
    // (a build, or a copy kept together), else ../share/pointkeeper (an installed program),
    // else appDir (where the message about the missing guide points).
    static QString findGuideDir(const QString &appDir);

    // Shows the guide at guidePath in the owner's help window (opening it when needed).
    // A guide that is missing or cannot be read gives the message instead; returns the
    // window or nullptr.
    static CHelpWindow *showGuide(QWidget *owner, const QString &guidePath);

    CHelpWindow(const QString &guidePath, QWidget *owner);

    QTextBrowser *browser() const { return m_browser; }
    // A link chosen in the guide: pages and places of the guide open here, anything else
    // (web pages, mail) in the desktop's own program for it.
    void openLink(const QUrl &url);

private:
    QTextBrowser *m_browser;
};
