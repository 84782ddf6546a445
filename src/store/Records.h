#pragma once

#include <QSqlQuery>
#include <QString>

// Typed rows of the three tables. Every query of whole rows selects the columns in
// the order below and reads them by position.

// The longest text a user types into one field (name, phone, address, note): the
// historic limit of the text columns.
constexpr int kMaxTextLength = 255;

// kehuxinxilist: one customer.
struct CKehuRecordset {
    static constexpr const char *kTable = "kehuxinxilist";
    // The column list of a whole-row query, in binding order.
    static QString columns();

    qint32 m_ID = 0;
    QString m_strName;          // 名字
    QString m_strSex;           // 性别
    QString m_strPhone;         // 电话
    QString m_strAddress;       // 地址
    QString m_strNote;          // 备注
    qint32 m_nPoints = 0;       // 积分数
    qint32 m_nTotalConsume = 0; // 总消费
    qint32 m_nTotalCost = 0;    // 总成本
    qint32 m_nTotalProfit = 0;  // 总盈利

    static CKehuRecordset fromQuery(const QSqlQuery &q);
};

// xiaofeilist: one purchase or cash refund.
struct CXiaofeiRecordset {
    static constexpr const char *kTable = "xiaofeilist";
    static QString columns();

    QString m_strDate;         // 日期
    QString m_strTime;         // 时间
    qint32 m_ID = 0;           // the customer
    QString m_strType;         // 操作类型: "消费购买" or "退现返还"
    qint32 m_nAmount = 0;      // 消费金额
    qint32 m_nCost = 0;        // 成本
    QString m_strNote;         // 备注
    qint32 m_nSerial = 0;      // 序号
    qint32 m_nPointsGiven = 0; // 所得积分: the points this entry added
    QString m_strOperator;     // 操作员: who booked it (empty for entries of older versions)

    static CXiaofeiRecordset fromQuery(const QSqlQuery &q);
};

// jifenlist: one redemption or gift of points.
struct CJifenRecordset {
    static constexpr const char *kTable = "jifenlist";
    static QString columns();

    QString m_strDate;
    QString m_strTime;
    qint32 m_ID = 0;
    QString m_strType;    // "积分兑换" or "赠送积分"
    qint32 m_nPoints = 0; // 积分数
    QString m_strNote;
    qint32 m_nSerial = 0;
    QString m_strOperator; // 操作员

    static CJifenRecordset fromQuery(const QSqlQuery &q);
};

// The literal operation types stored in 操作类型.
namespace OpType {
inline QString purchase() {
    return QStringLiteral("消费购买");
}
inline QString refund() {
    return QStringLiteral("退现返还");
}
inline QString redeem() {
    return QStringLiteral("积分兑换");
}
inline QString gift() {
    return QStringLiteral("赠送积分");
}
} // namespace OpType
