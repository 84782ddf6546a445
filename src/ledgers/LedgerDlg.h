#pragma once

#include "store/Records.h"

#include "store/Shop.h"

#include <QDialog>

class CReportList;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimer;

// What the consumption ledger and the points ledger have in common: the customer's
// data at the top, his entries in a list, and below them the fields of an entry with
// the two kinds to choose from, 新增 and 删除. A click on a row loads that entry into
// the fields (entries are never changed in place: 新增 adds the fields as a new entry).
// Once a second, and again at the moment of adding, the amount field gets its sign:
// one leading minus for the kind that takes away (refund, redemption), none otherwise.
class CLedgerDlg : public QDialog {
    Q_OBJECT
public:
    ~CLedgerDlg() override;

    CReportList *list() const { return m_list; }
    qint32 customerId() const { return m_nCustomerId; }

public slots:
    void OnAdd();
    void OnDelete();
    void OnClickList(int row);
    void OnRclickList(int row, const QPoint &globalPos);
    void OnTimer();
    void OnExport();

public:
    // Commands of the list menu.
    enum Command { ID_EXPORT_LIST = 1001, ID_DELETE_ENTRY = 1002 };

    // Texts and numbers that differ between the two ledgers.
    struct Texts {
        QString title;      // window title
        QString listLabel;  // label above the list
        QString firstKind;  // radio 1014
        QString secondKind; // radio 1015
        int firstIcon;      // icons beside the radios
        int secondIcon;
        QString amountLabel;   // label of field 1013
        QString columns;       // column layout of the list
        int serialColumn;      // the hidden 序号 column
        QString emptyAmount;   // message for an empty amount field
        QString amountRange;   // message for an amount that does not fit
        QString noRow;         // message for 删除 without a selected row
        QString confirmDelete; // question before deleting
        QString exportPrefix;  // "消费购买表(" / "积分兑换表("
    };

protected:
    CLedgerDlg(Shop &shop, qint32 customerId, const Texts &texts, QWidget *parent);
    // Builds the widgets; the consumption ledger adds its cost field through extraFields.
    void build();
    virtual void addExtraFields(QGridLayout *grid, int row) {
        Q_UNUSED(grid);
        Q_UNUSED(row);
    }
    // The kind whose amount is negative is chosen.
    virtual bool negativeMode() const = 0;
    // Reloads the list (and with it the customer's data). False when the load failed.
    virtual bool RefreshList() = 0;
    // Loads the list row into the fields of the ledger's own columns.
    virtual void loadRow(int row) = 0;
    // Writes a new entry of amount with note; returns the outcome and, on success, the new
    // entry's serial.
    virtual DbResult AddEntry(qint32 amount, const QString &note, qint32 *serial) = 0;
    // What the dialog says after an entry of amount was added (the list and the customer's
    // points are reloaded by then).
    virtual QString addedText(qint32 amount) const = 0;
    virtual DbResult deleteEntry(qint32 serial) = 0;
    // The fields of the ledger's own that 新增 reads; false (after a message) stops it.
    virtual bool readExtraFields() { return true; }
    virtual void clearExtraFields() {}

    void showCustomer(const QString &name, const QString &sex, const QString &phone,
                      const QString &address, const QString &note);
    // Filling the list from a load: beginFill shows the customer and empties the list, or
    // reports a failed load and returns false; addRow appends one entry's cells with the
    // images of the given (column, image) pairs; endFill shows the new rows.
    bool beginFill(const DbResult &loaded, const CKehuRecordset &customer);
    void addRow(const QStringList &cells, std::initializer_list<std::pair<int, int>> images);
    void endFill();
    void clearFields();
    // The customer's level and his next lapse, where the shop has them.
    void showMembership(const CKehuRecordset &customer);
    void setLoadedVisible(bool visible);
    void showResult(const DbResult &r);
    // The width of a field for a 32-bit whole number.
    static int numberFieldWidth(const QLineEdit *edit);
    // Selects the entry with this serial and scrolls it into view; false when it is not
    // in the list.
    bool selectEntry(qint32 serial);
    // The customer's points as last loaded.
    QString currentPoints() const;

    Shop &m_shop;
    const Texts m_texts;
    qint32 m_nCustomerId;
    // The entry last loaded by a click on a row.
    QString m_strDate, m_strTime, m_strType, m_strNote;
    qint32 m_nSerial = 0;
    QString m_strExportTitle;

    CReportList *m_list = nullptr;
    QRadioButton *m_first = nullptr;  // 1014
    QRadioButton *m_second = nullptr; // 1015
    QLineEdit *m_amount = nullptr;    // 1013
    QLineEdit *m_noteEdit = nullptr;  // 1017
    QLabel *m_dateLabel = nullptr;    // 1010
    QLineEdit *m_date = nullptr;      // 1018
    QLabel *m_timeLabel = nullptr;    // 1022
    QLineEdit *m_time = nullptr;      // 1019
    QPushButton *m_add = nullptr;     // 1000
    QPushButton *m_delete = nullptr;  // 1002
    QPushButton *m_close = nullptr;
    // What the last 新增 or 删除 did, in a line beside the buttons.
    QLabel *m_result = nullptr;
    QLineEdit *m_custName = nullptr, *m_custSex = nullptr, *m_custPhone = nullptr,
              *m_custAddress = nullptr, *m_custNote = nullptr;
    // The customer's current points, so that the till sees what may be redeemed.
    QLineEdit *m_custPoints = nullptr;
    QLabel *m_custLevelLabel = nullptr;
    QLineEdit *m_custLevel = nullptr;
    QLabel *m_lapseHint = nullptr; // "其中 120 分将于 2027-03-31 到期"
    QTimer *m_timer = nullptr;
};
