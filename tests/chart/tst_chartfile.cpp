#include <QTest>
class TestChartFile : public QObject { Q_OBJECT };
QTEST_MAIN(TestChartFile)
#include "tst_chartfile.moc"
