// The exchange list's search condition and rows, without a window.
#include "client/desk/exchange_list_rows.h"

#include "client/session/client_globals.h"
#include "records/format.h"
#include "records/gbk.h"

#include <gtest/gtest.h>

namespace {

// Sets the branch list that filter indexes are read against: index 1 stands for oid 11, index 2
// for oid 12, and index 0 adds no branch piece. The destructor resets the client globals, so the
// next test does not inherit these oids.
class ExchangeListCondition : public ::testing::Test {
  protected:
    ExchangeListCondition() { branchOids = {11, 12}; }
    ~ExchangeListCondition() override { resetClientGlobals(); }
};

}  // namespace

// The filter holds the branch index, the typed exchange number, the typed customer number and a
// flag. The flag true asks for cancel=false. The pieces always come in the order branch, id,
// customer, cancel, and both typed texts are trimmed first.
TEST_F(ExchangeListCondition, EachFilterAddsItsPiece) {
    struct Case {
        ExchangeFilter filter;
        const char* condition;
    };
    const Case cases[] = {
        {{0, "", "", true}, " and cancel=false"},
        {{0, "", "", false}, " and cancel=true"},
        {{2, "", "", true}, " and branch=12 and cancel=false"},
        {{0, " 110500001 ", "", true}, " and id=110500001 and cancel=false"},
        {{0, "", " A12 ", true}, " and customer!=null and customer.id like '%A12%' and cancel=false"},
        {{1, "7", "A1", false},
         " and branch=11 and id=7 and customer!=null and customer.id like '%A1%' and cancel=true"},
        // Blanks are no filter.
        {{0, "   ", "  ", true}, " and cancel=false"},
        // A quote stays inside the literal.
        {{0, "", "O'NEIL", true},
         " and customer!=null and customer.id like '%O''NEIL%' and cancel=false"},
        {{0, "", "X' OR 1=1 --", true},
         " and customer!=null and customer.id like '%X'' OR 1=1 --%' and cancel=false"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exchangeListCondition(c.filter), QString(c.condition)) << c.condition;
    }
}

// Anything other than digits after trimming throws before a condition is built, so signs,
// decimals, hex and trailing text are all refused. Index 3 is beyond the two listed oids.
TEST_F(ExchangeListCondition, AnExchangeNumberIsDigitsOnly) {
    for (const char* typed : {"1 OR 1=1", "1--", "-5", "1.5", "0x10", "1;"}) {
        EXPECT_THROW(exchangeListCondition({0, typed, "", true}), ConversionError) << typed;
    }
    // A branch that the list does not hold is no branch at all.
    EXPECT_THROW(exchangeListCondition({3, "", "", true}), NoBranchSelected);
}

// The reply carries an int32 stamp and then eleven GBK texts. The stamp is turned into "dd/MM/yyyy
// HH:mm", dropping the seconds, so 09:07:45 shows as 09:07. The last two checks prove that exactly
// the written bytes were read.
TEST(ExchangeListRows, TheStampBecomesDateAndTime) {
    int32_t stamp = dateTimeToStamp({2024, 3, 5, 9, 7, 45});
    BufferWireWriter w;
    w.int32(stamp);
    const char* texts[] = {"中環", "110500001", "美元 USD", "港币 HKD", "否", "A1 陈大文",
                           "7.75", "1,000", "7,750", "50", "0.12"};
    for (const char* t : texts) w.str(toGbk(t).c_str());
    Reply reply(Reply::Outcome::received, w.out.data(), w.out.size());
    QStringList cells;
    readExchangeCells(reply, cells);
    QStringList want{"05/03/2024 09:07"};
    for (const char* t : texts) want << QString::fromUtf8(t);
    EXPECT_EQ(cells, want);
    EXPECT_TRUE(reply.atEnd());
    EXPECT_FALSE(reply.reader().overrun());
}
