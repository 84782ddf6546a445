/*
 * Shows message boxes, file dialogs and the print dialog through one replaceable handler. The free
 * functions in Prompt forward to g_handler, and for message kinds they put the application title
 * in place of an empty caption. The default DialogHandler builds its boxes with messageBox, which
 * gives Chinese button texts and a width that fits the caption. It builds its file dialogs with
 * fileDialog, which uses Qt's own dialog and a proxy that writes the size, kind and date columns
 * in Chinese. setHandler swaps in another handler, and passing null brings back the default.
 */
#include "ui/Prompt.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QSpacerItem>

namespace {

// Qt's file dialog takes the sizes, kinds and dates of its files from the desktop's
// language ("4.9 KiB", "Folder", "13 Dec 2026"); these columns are given in Chinese here,
// like the rest of the dialog.
class ChineseFileColumns : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    // "512 字节", "4.9 KB", "1.2 MB": the units a Chinese desktop shows.
    static QString sizeText(qint64 bytes) {
        // Under 1024 bytes the exact count is shown, with no decimals.
        if (bytes < 1024)
            return QStringLiteral("%1 字节").arg(bytes);
        const char *const units[] = {"KB", "MB", "GB", "TB"};
        double value = double(bytes) / 1024;
        int unit = 0;
        // Divides by 1024 until the value drops under 1024 or the unit reaches TB. For 5,000,000
        // bytes: 4882.8 KB, then 4.77, which shows as "4.8 MB". Past that, values stay in TB, so
        // 2048 TB shows as "2048.0 TB".
        while (value >= 1024 && unit < 3) {
            value /= 1024;
            ++unit;
        }
        return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
    }

    // Only the display text of columns 1 to 3 (size, kind, date modified) is rewritten. The name
    // column, every other role, and any source that isn't a QFileSystemModel pass through
    // unchanged.
    QVariant data(const QModelIndex &index, int role) const override {
        auto *files = qobject_cast<QFileSystemModel *>(sourceModel());
        if (role != Qt::DisplayRole || !files || index.column() < 1 || index.column() > 3)
            return QIdentityProxyModel::data(index, role);
        const QFileInfo info = files->fileInfo(mapToSource(index));
        const QLocale chinese(QLocale::Chinese, QLocale::China);
        switch (index.column()) {
        case 1:
            // Folders show an empty size cell.
            return info.isDir() ? QString() : sizeText(info.size());
        case 2:
            if (info.isDir())
                return QStringLiteral("文件夹");
            // The kind comes from the suffix: "report.pdf" gives "PDF 文件", and a file with no
            // suffix gives "文件".
            return info.suffix().isEmpty() ? QStringLiteral("文件")
                                           : info.suffix().toUpper() + QStringLiteral(" 文件");
        default:
            // Month and day are not zero-padded; the time is on a 24-hour clock.
            return chinese.toString(info.lastModified(), QStringLiteral("yyyy/M/d HH:mm"));
        }
    }
};

// The default handler. Each method runs a modal dialog and returns only once it is closed.
class DialogHandler : public Prompt::Handler {
public:
    void info(QWidget *parent, const QString &text, const QString &caption) override {
        auto box =
            Prompt::messageBox(QMessageBox::Information, caption, text, QMessageBox::Ok, parent);
        box->exec();
    }
    void warning(QWidget *parent, const QString &text, const QString &caption) override {
        auto box = Prompt::messageBox(QMessageBox::Warning, caption, text, QMessageBox::Ok, parent);
        box->exec();
    }
    bool confirm(QWidget *parent, const QString &text, const QString &caption) override {
        auto box = Prompt::messageBox(QMessageBox::Question, caption, text,
                                      QMessageBox::Ok | QMessageBox::Cancel, parent);
        // Any way of closing the box other than 确定 counts as no.
        return box->exec() == QMessageBox::Ok;
    }
    bool question(QWidget *parent, const QString &text, const QString &caption) override {
        auto box = Prompt::messageBox(QMessageBox::Question, caption, text,
                                      QMessageBox::Yes | QMessageBox::No, parent);
        return box->exec() == QMessageBox::Yes;
    }
    int choose(QWidget *parent, const QString &text, const QStringList &buttons,
               const QString &caption) override {
        // The given texts become the buttons, all with AcceptRole. The result is the index of the
        // clicked one in buttons, or -1 if the clicked button is none of them.
        QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::NoButton, parent);
        QList<QAbstractButton *> made;
        for (const QString &b : buttons)
            made << box.addButton(b, QMessageBox::AcceptRole);
        box.exec();
        return int(made.indexOf(box.clickedButton()));
    }
    QString saveFileName(QWidget *parent, const QString &caption, const QString &initialPath,
                         const QStringList &filters, bool confirmOverwrite) override {
        // This only adds DontConfirmOverwrite on top of fileDialog's options, so its
        // DontUseNativeDialog setting is kept.
        QFileDialog::Options opts;
        if (!confirmOverwrite)
            opts |= QFileDialog::DontConfirmOverwrite;
        auto dlg = Prompt::fileDialog(parent, caption, initialPath, filters);
        dlg->setOptions(dlg->options() | opts);
        dlg->setAcceptMode(QFileDialog::AcceptSave);
        dlg->setFileMode(QFileDialog::AnyFile);
        // An empty string means the dialog was cancelled; value(0) also gives an empty string if
        // nothing was selected.
        return dlg->exec() == QDialog::Accepted ? dlg->selectedFiles().value(0) : QString();
    }
    QString saveFileWithType(QWidget *parent, const QString &caption, const QString &initialPath,
                             const QStringList &filters, QString *chosenFilter) override {
        // This goes through Qt's static dialog, not fileDialog, so its columns aren't made
        // Chinese. It never asks before overwriting. Qt writes the chosen filter into
        // chosenFilter.
        return QFileDialog::getSaveFileName(parent, caption, initialPath, filters.join(";;"),
                                            chosenFilter, QFileDialog::DontConfirmOverwrite);
    }
    QString openFileName(QWidget *parent, const QString &caption, const QString &initialPath,
                         const QStringList &filters) override {
        auto dlg = Prompt::fileDialog(parent, caption, initialPath, filters);
        dlg->setAcceptMode(QFileDialog::AcceptOpen);
        dlg->setFileMode(QFileDialog::ExistingFile);
        return dlg->exec() == QDialog::Accepted ? dlg->selectedFiles().value(0) : QString();
    }
    bool print(QWidget *parent, QPrinter *printer) override {
        QPrintDialog dlg(printer, parent);
        return dlg.exec() == QDialog::Accepted;
    }
};

// g_handler points here until setHandler is given a different handler.
DialogHandler g_dialogs;
Prompt::Handler *g_handler = &g_dialogs;

} // namespace

namespace Prompt {

QString appTitle() {
    return QStringLiteral("青禾客户积分管理系统");
}

std::unique_ptr<QMessageBox> messageBox(QMessageBox::Icon icon, const QString &caption,
                                        const QString &text, QMessageBox::StandardButtons buttons,
                                        QWidget *parent) {
    auto box = std::make_unique<QMessageBox>(icon, caption, text, buttons, parent);
    // Chinese texts for the four standard buttons. Any of them the box doesn't have is skipped.
    const std::pair<QMessageBox::StandardButton, const char16_t *> names[] = {
        {QMessageBox::Ok, u"确定"},
        {QMessageBox::Cancel, u"取消"},
        {QMessageBox::Yes, u"是"},
        {QMessageBox::No, u"否"}};
    for (const auto &[which, name] : names)
        if (QAbstractButton *b = box->button(which))
            b->setText(QString::fromUtf16(name));
    // A spacer row spanning every column is added below the existing rows. For a caption 300 px
    // wide, the spacer is 440 px, and the box is at least that wide.
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout())) {
        grid->setContentsMargins(20, 18, 20, 14);
        grid->setHorizontalSpacing(16);
        // A message box is only as wide as its text and buttons; the title bar would cut a
        // longer caption. The caption's width plus room for the title bar's own buttons.
        const int captionWidth = box->fontMetrics().horizontalAdvance(caption) + 140;
        grid->addItem(new QSpacerItem(captionWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    return box;
}

std::unique_ptr<QFileDialog> fileDialog(QWidget *parent, const QString &caption,
                                        const QString &initialPath, const QStringList &filters) {
    // Filters are joined with ";;" as Qt expects: {"a (*.db)", "b (*)"} becomes "a (*.db);;b (*)".
    auto dlg = std::make_unique<QFileDialog>(parent, caption, initialPath, filters.join(";;"));
    // Qt's own dialog carries Qt's Chinese texts; the desktop's dialog would follow the
    // desktop's language.
    dlg->setOption(QFileDialog::DontUseNativeDialog);
    // The proxy is a child of the dialog, so it is deleted along with it.
    dlg->setProxyModel(new ChineseFileColumns(dlg.get()));
    return dlg;
}

// Only the message kinds use this; the file dialogs pass their caption on unchanged.
static QString captionOr(const QString &caption) {
    return caption.isEmpty() ? appTitle() : caption;
}

void info(QWidget *parent, const QString &text, const QString &caption) {
    g_handler->info(parent, text, captionOr(caption));
}

void warning(QWidget *parent, const QString &text, const QString &caption) {
    g_handler->warning(parent, text, captionOr(caption));
}

bool confirm(QWidget *parent, const QString &text, const QString &caption) {
    return g_handler->confirm(parent, text, captionOr(caption));
}

bool question(QWidget *parent, const QString &text, const QString &caption) {
    return g_handler->question(parent, text, captionOr(caption));
}

int choose(QWidget *parent, const QString &text, const QStringList &buttons,
           const QString &caption) {
    return g_handler->choose(parent, text, buttons, captionOr(caption));
}

QString saveFileName(QWidget *parent, const QString &caption, const QString &initialPath,
                     const QStringList &filters, bool confirmOverwrite) {
    return g_handler->saveFileName(parent, caption, initialPath, filters, confirmOverwrite);
}

QString saveFileWithType(QWidget *parent, const QString &caption, const QString &initialPath,
                         const QStringList &filters, QString *chosenFilter) {
    return g_handler->saveFileWithType(parent, caption, initialPath, filters, chosenFilter);
}

QString openFileName(QWidget *parent, const QString &caption, const QString &initialPath,
                     const QStringList &filters) {
    return g_handler->openFileName(parent, caption, initialPath, filters);
}

bool print(QWidget *parent, QPrinter *printer) {
    return g_handler->print(parent, printer);
}

Handler *setHandler(Handler *handler) {
    // Returns the previous handler only if it was a replacement, and null if the default was
    // active. For example, setHandler(&h) returns null, and a later setHandler(nullptr) returns &h
    // and brings the default back.
    Handler *previous = g_handler == &g_dialogs ? nullptr : g_handler;
    g_handler = handler ? handler : &g_dialogs;
    return previous;
}

} // namespace Prompt
