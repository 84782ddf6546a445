#pragma once

#include "store/AuditLog.h"

#include <QDialog>

class CReportList;
class QComboBox;
class QDateEdit;
class QLineEdit;
class QPushButton;

// 操作日志: the log of every change, login and logout, filtered by dates, operator and
// customer, and exported like every list. Only for an operator who may read the log; it
// offers no way to change a row.
class CLogDlg : public QDialog {
    Q_OBJECT
public:
    explicit CLogDlg(const Shop &shop, QWidget *parent = nullptr);

    CReportList *list() const { return m_list; }
    // The rows shown by the last query.
    const QList<AuditLog::Entry> &entries() const { return m_entries; }

public slots:
    void OnQuery();  // 查询
    void OnExport(); // 导出到EXCEL文件

private:
    const Shop &m_shop;
    QList<AuditLog::Entry> m_entries;
    QDateEdit *m_from;
    QDateEdit *m_to;
    QComboBox *m_operator;
    QLineEdit *m_customer;
    QPushButton *m_query;
    QPushButton *m_export;
    CReportList *m_list;
};
