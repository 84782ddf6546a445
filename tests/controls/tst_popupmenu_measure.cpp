// The popup menu's style measures the action QMenu has just prepared. After Clear()
// (which deletes every action) a size question must not reach a deleted action; run
// under AddressSanitizer this shows a use after free if the action is still remembered.

#include "controls/PopupMenu.h"

#include <QStyleOptionMenuItem>
#include <QTest>

class TestPopupMenuMeasure : public QObject {
    Q_OBJECT
private slots:
    void sizeQuestionAfterClear();
};

void TestPopupMenuMeasure::sizeQuestionAfterClear() {
    CPopupMenu menu;
    menu.AppendODMenu(new CPopupMenuItem(101, QStringLiteral("一个很长很长的菜单项"), QIcon(), 32));
    const QSize measured = menu.sizeHint(); // QMenu measures every item
    QVERIFY(measured.width() > 0);
    menu.Clear();
    QVERIFY(menu.actions().isEmpty());

    // The same question QMenu asks, with nothing prepared: answered by the plain style.
    QStyleOptionMenuItem option;
    option.initFrom(&menu);
    option.text = QStringLiteral("x");
    const QSize asked =
        menu.style()->sizeFromContents(QStyle::CT_MenuItem, &option, QSize(10, 10), &menu);
    QVERIFY(asked.isValid());
    // Built again, the menu measures its new item, not a remembered one.
    menu.AppendODMenu(new CPopupMenuItem(102, QStringLiteral("短"), QIcon(), 32));
    QVERIFY(menu.sizeHint().width() < measured.width());
}

QTEST_MAIN(TestPopupMenuMeasure)
#include "tst_popupmenu_measure.moc"
