#pragma once

#include "stats/StatsEngine.h"
#include "store/Shop.h"

#include <QDialog>

class CReportList;
class CStatChart;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

// 数据统计: sums the consumption ledger by day, month or year, per customer or for the
// whole shop, lists the result and draws it as a bar chart. The chart is made on the
// first complete run; its save and print buttons are shown from then on.
class CStatDlg : public QDialog {
    Q_OBJECT
public:
    // The command of the list's context menu.
    static constexpr int ID_EXPORT = 1003;

    CStatDlg(Shop &shop, QWidget *parent = nullptr);
    ~CStatDlg() override;

    // The title of the last complete run (empty before the first).
    QString StatTitle() const { return m_strStatTitle; }
    // The title a list export gets.
    QString exportTitle() const;

    CReportList *list() const { return m_list; }
    // nullptr until the first complete run.
    CStatChart *chart() const { return m_chart; }

public slots:
    void OnSelchangeMode();
    void OnRun();
    void OnSaveChart();
    void OnPrintChart();
    void OnExport();
    void OnRclickList(int row, const QPoint &globalPos);

private:
    // The edit of one range field and the "年"/"月"/"日" after it.
    struct Field {
        QLineEdit *edit = nullptr;
        QLabel *unit = nullptr;
        void setVisible(bool on) const;
    };

    Field makeField(const char *name, const QString &unit, int maxLength);
    StatFields fields() const;
    void setFields(const StatFields &f);
    void showResult(const StatRequest &request, const std::vector<StatRow> &rows);

    Shop &m_shop;
    QString m_strStatTitle;

    QRadioButton *m_consume = nullptr;           // 1014
    QRadioButton *m_profit = nullptr;            // 1015
    QRadioButton *m_eachCustomer = nullptr;      // 1035
    QRadioButton *m_allCustomers = nullptr;      // 1036
    QComboBox *m_mode = nullptr;                 // 1008
    Field m_startYear, m_startMonth, m_startDay; // 1027, 1009, 1010
    Field m_endYear, m_endMonth, m_endDay;       // 1028, 1012, 1013
    QPushButton *m_run = nullptr;                // 1000
    QGroupBox *m_chartBox = nullptr;             // 1043
    QPushButton *m_save = nullptr;               // 1001
    QPushButton *m_print = nullptr;              // 1002
    CReportList *m_list = nullptr;               // 1006
    QWidget *m_chartArea = nullptr;
    CStatChart *m_chart = nullptr;
};
