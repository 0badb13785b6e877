#include "client/customers/customer_requests.h"

#include "client/lists/list_condition.h"
#include "client/session/server_connection.h"

QString customerListCondition(const CustomerFilter& filter) {
    QString condition;
    if (!filter.category.isEmpty()) {
        // A stored name is matched whole, blanks included: only its quotes are doubled.
        QString name = filter.category;
        name.replace(QLatin1Char('\''), QLatin1String("''"));
        condition = QStringLiteral("category.name='") + name + "'";
    }
    struct Piece {
        const char* field;     // of the condition
        const char* caption;   // of the filter, which names it when it cannot travel
        const QString* typed;
    };
    const Piece pieces[] = {{"id", "客戶編號", &filter.id},
                            {"name", "姓名", &filter.name},
                            {"mobile", "手提電話", &filter.mobile},
                            {"telephone", "聯絡電話", &filter.telephone}};
    for (const auto& [field, caption, typed] : pieces) {
        QString text = searchText(QString::fromUtf8(caption), *typed);
        if (text.isEmpty()) continue;
        if (!condition.isEmpty()) condition += " and ";
        condition += QString::fromLatin1(field) + " like '%" + text + "%'";
    }
    return condition;
}

bool remarkTooLong(const QString& remark) { return wireText(remark).size() >= remarkLimit; }
