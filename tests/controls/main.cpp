// One test program for the controls: the report list, then the popup menu.

#include <QApplication>

int runReportListTests(int argc, char **argv);
int runPopupMenuTests(int argc, char **argv);

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    int failed = runReportListTests(argc, argv);
    failed += runPopupMenuTests(argc, argv);
    return failed;
}
