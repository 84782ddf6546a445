/*
 * Turns one row of each of the three tables into its typed struct, reading the values by position.
 * The order in each columns() must match the order in which its fromQuery reads them. A NULL value
 * reads as 0 or as empty text.
 */
#include "store/Records.h"

#include <QVariant>

QString CKehuRecordset::columns() {
    return QStringLiteral("\"ID\",\"名字\",\"性别\",\"电话\",\"地址\",\"备注\",\"积分数\","
                          "\"总消费\",\"总成本\",\"总盈利\"");
}

CKehuRecordset CKehuRecordset::fromQuery(const QSqlQuery &q) {
    CKehuRecordset r;
    r.m_ID = q.value(0).toInt();
    r.m_strName = q.value(1).toString();
    r.m_strSex = q.value(2).toString();
    r.m_strPhone = q.value(3).toString();
    r.m_strAddress = q.value(4).toString();
    r.m_strNote = q.value(5).toString();
    r.m_nPoints = q.value(6).toInt();
    r.m_nTotalConsume = q.value(7).toInt();
    r.m_nTotalCost = q.value(8).toInt();
    r.m_nTotalProfit = q.value(9).toInt();
    return r;
}

QString CXiaofeiRecordset::columns() {
    return QStringLiteral("\"日期\",\"时间\",\"ID\",\"操作类型\",\"消费金额\",\"成本\",\"备注\","
                          "\"序号\",\"所得积分\",\"操作员\"");
}

// Unlike a customer row, the customer number here comes third, after date and time.
CXiaofeiRecordset CXiaofeiRecordset::fromQuery(const QSqlQuery &q) {
    CXiaofeiRecordset r;
    r.m_strDate = q.value(0).toString();
    r.m_strTime = q.value(1).toString();
    r.m_ID = q.value(2).toInt();
    r.m_strType = q.value(3).toString();
    r.m_nAmount = q.value(4).toInt();
    r.m_nCost = q.value(5).toInt();
    r.m_strNote = q.value(6).toString();
    r.m_nSerial = q.value(7).toInt();
    r.m_nPointsGiven = q.value(8).toInt();
    r.m_strOperator = q.value(9).toString();
    return r;
}

QString CJifenRecordset::columns() {
    return QStringLiteral(
        "\"日期\",\"时间\",\"ID\",\"操作类型\",\"积分数\",\"备注\",\"序号\",\"操作员\"");
}

// Same layout as the purchase row, but with 积分数 in the place of the amounts and no points given.
CJifenRecordset CJifenRecordset::fromQuery(const QSqlQuery &q) {
    CJifenRecordset r;
    r.m_strDate = q.value(0).toString();
    r.m_strTime = q.value(1).toString();
    r.m_ID = q.value(2).toInt();
    r.m_strType = q.value(3).toString();
    r.m_nPoints = q.value(4).toInt();
    r.m_strNote = q.value(5).toString();
    r.m_nSerial = q.value(6).toInt();
    r.m_strOperator = q.value(7).toString();
    return r;
}
