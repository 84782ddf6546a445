// Qt's own dialogs speak Chinese whatever language the desktop runs in. CTest runs this
// program under LANG=C.UTF-8 (a desktop that is not Chinese).
#include "app/MainApp.h"
#include "ui/Prompt.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

class TestQtTexts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void fileDialogInChinese();
};

void TestQtTexts::initTestCase() {
    QCOMPARE(qgetenv("LANG"), QByteArray("C.UTF-8"));
    CMainApp::loadQtTranslations(*qApp);
}

void TestQtTexts::fileDialogInChinese() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    QFile file(dir.filePath(QStringLiteral("a.xlsx")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(5000, 'x'));
    file.close();

    auto dlg = Prompt::fileDialog(nullptr, QStringLiteral("导出到EXCEL文件"), dir.path(),
                                  {QStringLiteral("Excel文件 (*.xlsx)")});
    dlg->setAcceptMode(QFileDialog::AcceptSave);
    dlg->setViewMode(QFileDialog::Detail);
    dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
    auto *tree = dlg->findChild<QTreeView *>(QStringLiteral("treeView"));
    QVERIFY(tree);
    // The folder is read in the background.
    QTRY_COMPARE(tree->model()->rowCount(tree->rootIndex()), 2);

    QStringList texts;
    for (QLabel *l : dlg->findChildren<QLabel *>())
        texts << l->text();
    for (QAbstractButton *b : dlg->findChildren<QAbstractButton *>())
        texts << b->text() << b->toolTip();
    QAbstractItemModel *model = tree->model();
    for (int c = 0; c < model->columnCount(tree->rootIndex()); ++c) {
        texts << model->headerData(c, Qt::Horizontal).toString();
        for (int r = 0; r < model->rowCount(tree->rootIndex()); ++r)
            texts << model->index(r, c, tree->rootIndex()).data().toString();
    }
    // What is not Qt's to translate: the names of the files, the filter's pattern and the
    // units of sizes (KB, as Chinese desktops show them too; not "KiB").
    const QRegularExpression english(QStringLiteral("[A-Za-z]{2,}"));
    QStringList left;
    for (QString t : std::as_const(texts)) {
        t.remove(QStringLiteral("sub")).remove(QStringLiteral("xlsx"), Qt::CaseInsensitive);
        t.remove(QStringLiteral("Excel")).remove(u'&');
        t.remove(QRegularExpression(QStringLiteral("\\b[KMGT]B\\b")));
        if (english.match(t).hasMatch())
            left << t;
    }
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QStringLiteral(" | "))));
    dlg->close();
}

QTEST_MAIN(TestQtTexts)
#include "tst_qttexts.moc"
