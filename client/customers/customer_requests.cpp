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
    const std::pair<const char*, const QString*> pieces[] = {{"id", &filter.id},
                                                             {"name", &filter.name},
                                                             {"mobile", &filter.mobile},
                                                             {"telephone", &filter.telephone}};
    for (const auto& [field, typed] : pieces) {
        QString text = searchText(*typed);
        if (text.isEmpty()) continue;
        if (!condition.isEmpty()) condition += " and ";
        condition += QString::fromLatin1(field) + " like '%" + text + "%'";
    }
    return condition;
}

bool remarkTooLong(const QString& remark) { return wireText(remark).size() >= remarkLimit; }
