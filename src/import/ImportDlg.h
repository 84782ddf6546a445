#pragma once

#include "import/CustomerImport.h"
#include "store/Shop.h"

#include <QDialog>

#include <array>

class CReportList;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// 导入客户资料: the user picks a workbook or CSV file, says which column holds which
// customer field (guessed from the column titles), looks at the dry run (every row with
// what will become of it and why) and only then imports, all rows or none.
class CImportDlg : public QDialog {
    Q_OBJECT
public:
    CImportDlg(Shop &shop, QWidget *parent = nullptr);
    ~CImportDlg() override;

    // Reads a file into the dialog (as 浏览... does after the file dialog). False when it
    // could not be read (the user has been told why) or reading was cancelled.
    bool loadFile(const QString &path);

    void OnBrowse();
    void OnPreview();
    void OnImport();

    CReportList *previewList() const { return m_list; }
    const CustomerImport::Plan &plan() const { return m_plan; }
    CustomerImport::Mapping mapping() const;
    // True once an import has written the shop's data (the caller refreshes its list).
    bool imported() const { return m_imported; }

    // The list's columns; the hidden last one holds the row's place in the plan.
    static QString columnSpec();

private:
    void applySheet();
    void invalidatePreview();
    void fillPreview();

    Shop &m_shop;
    ImportFile::Source m_source;
    CustomerImport::Plan m_plan;
    bool m_planValid = false;
    bool m_imported = false;

    QLineEdit *m_file = nullptr;
    QComboBox *m_sheet = nullptr;
    QCheckBox *m_header = nullptr;
    std::array<QComboBox *, CustomerImport::FieldCount> m_columns{};
    QCheckBox *m_merge = nullptr;
    QPushButton *m_preview = nullptr;
    QLabel *m_summary = nullptr;
    CReportList *m_list = nullptr;
    QPushButton *m_import = nullptr;
    QPushButton *m_close = nullptr;
};
