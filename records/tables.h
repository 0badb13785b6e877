// The tables that KestoClient and KestoServer share. Fields are in declared order:
// the order of registration and of the stored record (the wire order differs, see
// records/wire.h). String fields point to text owned elsewhere: the database, a
// tivraBuffer of whoever filled the record, or a connection's received block. Byte
// arrays and reference arrays are owned by the record when allocated for it.
#pragma once

#include "engine/record_macros.h"
#include "engine/types.h"

struct Branch;
struct BranchExInfo;
struct Customer;
struct CustomerCategory;
struct Employee;
struct ExInfo;
struct FPosSetup;
struct Foreign;

// A one-byte change counter (Employee, Branch, EmpMsg, Foreign, FPosSetup, Customer,
// CustomerCategory). It wraps from 127 to -128; only equality is ever tested.
inline int1 nextVersion(int1 version) { return (int1)(nat1)((nat1)version + 1u); }

// Employee rights: bit i of `permission` is rightBits[i]. Bits 10 to 16 carry no
// meaning; the administrator that a new server database gets holds all 17.
enum EmployeeRight {
    rightLogin = 0,
    rightExchange = 1,
    rightExchangeRecord = 2,
    rightReceiptSetup = 3,
    rightForeignSetup = 4,
    rightForeignAdj = 5,
    rightBranch = 6,
    rightBranchReport = 7,
    rightEmployee = 8,
    rightShowProfit = 9,
};
constexpr int rightCount = 17;
constexpr int rightNamedCount = 10;
extern const int4 rightBits[rightCount];
// Captions of the rights' check boxes, rightLogin to rightShowProfit (UTF-8).
extern const char* const rightCaptions[rightNamedCount];
constexpr int4 allRights = (1 << rightCount) - 1;
inline bool hasRight(int4 permission, int right) {
    return right >= 0 && right < rightCount && (permission & rightBits[right]) != 0;
}

// Font descriptions and JPEG pictures.
typedef dbArray<int1> dbByteArray;

struct Employee {
    const char* id = "";
    const char* name = "";
    const char* password = "";
    int4 permission = 0;
    int4 oid = 0;
    int1 version = 0;
    const char* remark = "";
    const char* email = "";
    const char* telephone = "";
    dbReference<Branch> branch;
    dbDateTime messageDate;   // messages sent after it count as new for this employee
    int4 hdsn = 0;            // the one disk serial it may log in from; 0 = any
    TYPE_DESCRIPTOR(Employee,
        FIELD(id), FIELD(name), FIELD(password), FIELD(permission), FIELD(oid),
        FIELD(version), FIELD(remark), FIELD(email), FIELD(telephone), FIELD(branch),
        FIELD(messageDate), FIELD(hdsn));
};

struct Branch {
    const char* name = "";
    const char* id = "";
    int4 exId = 0;            // next exchange number
    int4 oid = 0;
    int1 version = 0;
    dbReference<FPosSetup> fPosSetup;
    int4 printAmount = 0;     // identity sheet threshold; 0 = not used
    int1 declen = 0;          // decimals of amounts: 0, 1 or 2
    TYPE_DESCRIPTOR(Branch,
        FIELD(name), FIELD(id), FIELD(exId), FIELD(oid), FIELD(version), FIELD(fPosSetup),
        FIELD(printAmount), FIELD(declen));
};

// One currency at one branch.
struct BranchExInfo {
    dbReference<Branch> branch;
    real8 buy = 0;
    real8 sell = 0;
    real8 balance = 0;
    real8 cost = 0;
    real8 sold = 0;           // dealer rate
    TYPE_DESCRIPTOR(BranchExInfo,
        FIELD(branch), FIELD(buy), FIELD(sell), FIELD(balance), FIELD(cost), FIELD(sold));
};

struct Foreign {
    const char* name = "";
    const char* id = "";
    dbArray<dbReference<BranchExInfo>> branchExInfos;   // one per branch; never on the wire
    int4 oid = 0;
    int1 version = 0;
    dbReference<Employee> employee;
    bool divide = false;      // the rate divides instead of multiplying
    dbByteArray image;        // JPEG of the flag; empty = none
    bool isShow = false;      // shown on the rate board
    int1 printDec = 0;
    TYPE_DESCRIPTOR(Foreign,
        FIELD(name), FIELD(id), FIELD(branchExInfos), FIELD(oid), FIELD(version),
        FIELD(employee), FIELD(divide), FIELD(image), FIELD(isShow), FIELD(printDec));
};

struct Exchange {
    dbDateTime transDate;
    dbReference<Foreign> from;
    dbReference<Foreign> to;
    real4 fromAmount = 0;
    real4 toAmount = 0;
    dbReference<Employee> employee;
    dbReference<Branch> branch;
    int4 oid = 0;
    bool cancel = false;
    int4 id = 0;
    real8 profit = 0;
    dbReference<ExInfo> info;
    dbReference<Customer> customer;
    TYPE_DESCRIPTOR(Exchange,
        KEY(transDate, INDEXED), FIELD(from), FIELD(to), FIELD(fromAmount), FIELD(toAmount),
        FIELD(employee), FIELD(branch), FIELD(oid), FIELD(cancel), FIELD(id), FIELD(profit),
        FIELD(info), FIELD(customer));
};

// Customer identity sheet of one large exchange.
struct ExInfo {
    const char* name = "";
    const char* idType = "";
    const char* id = "";
    const char* tel = "";
    const char* address = "";
    TYPE_DESCRIPTOR(ExInfo,
        FIELD(name), FIELD(idType), FIELD(id), FIELD(tel), FIELD(address));
};

struct ForeignAdj {
    dbDateTime transDate;
    dbReference<Foreign> foreign;
    real8 amount = 0;         // positive adds to the stock
    dbReference<Employee> employee;
    dbReference<Branch> branch;
    int4 oid = 0;
    bool cancel = false;
    TYPE_DESCRIPTOR(ForeignAdj,
        KEY(transDate, INDEXED), FIELD(foreign), FIELD(amount), FIELD(employee),
        FIELD(branch), FIELD(oid), FIELD(cancel));
};

struct EmpMsg {
    dbDateTime transDate;
    dbReference<Employee> from;
    dbReference<Employee> to;  // none = every employee
    const char* message = "";
    int1 version = 0;
    int4 oid = 0;
    TYPE_DESCRIPTOR(EmpMsg,
        KEY(transDate, INDEXED), FIELD(from), FIELD(to), FIELD(message), FIELD(version),
        FIELD(oid));
};

struct Customer {
    const char* id = "";
    const char* name = "";
    const char* address1 = "";
    const char* address2 = "";
    const char* address3 = "";
    const char* address4 = "";
    const char* person = "";  // identity document number
    const char* telephone = "";
    const char* fax = "";
    const char* mobile = "";
    const char* remark = "";
    dbReference<CustomerCategory> category;
    dbDateTime lastUpdate;
    dbReference<Employee> employee;
    int1 version = 0;
    int4 oid = 0;
    int1 sex = 0;
    TYPE_DESCRIPTOR(Customer,
        KEY(id, HASHED), FIELD(name), FIELD(address1), FIELD(address2), FIELD(address3),
        FIELD(address4), FIELD(person), FIELD(telephone), FIELD(fax), FIELD(mobile),
        FIELD(remark), FIELD(category), FIELD(lastUpdate), FIELD(employee), FIELD(version),
        FIELD(oid), FIELD(sex));
};

// A customer's document picture; the JPEG itself is a file named by the oid.
struct CustomerFile {
    dbDateTime transDate;
    const char* name = "";
    dbReference<Customer> customer;
    int4 oid = 0;
    TYPE_DESCRIPTOR(CustomerFile,
        FIELD(transDate), FIELD(name), FIELD(customer), FIELD(oid));
};

struct CustomerCategory {
    const char* name = "";
    const char* id = "";
    int4 oid = 0;
    int1 version = 0;
    TYPE_DESCRIPTOR(CustomerCategory,
        FIELD(name), FIELD(id), FIELD(oid), FIELD(version));
};

// A named receipt layout. Positions in millimetres; a Font is the byte image of a
// font description.
struct FPosSetup {
    const char* chinese = "";
    const char* english = "";
    const char* address = "";
    const char* foot = "";
    real4 pageWidth = 0;
    real4 pageHeight = 0;
    int2 chineseLeft = 0;
    int2 chineseTop = 0;
    int4 chineseColor = 0;
    dbByteArray chineseFont;
    int2 englishLeft = 0;
    int2 englishTop = 0;
    int4 englishColor = 0;
    dbByteArray englishFont;
    int2 addressLeft = 0;
    int2 addressTop = 0;
    int4 addressColor = 0;
    dbByteArray addressFont;
    int2 footLeft = 0;
    int2 footTop = 0;
    int4 footColor = 0;
    dbByteArray footFont;
    int2 titleLeft = 0;
    int2 titleTop = 0;
    int4 titleColor = 0;
    dbByteArray titleFont;
    int2 tableLeft = 0;
    int2 tableTop = 0;
    int4 tableColor = 0;
    dbByteArray tableFont;
    dbByteArray image;        // logo (JPEG); empty = none
    int2 imageLeft = 0;
    int2 imageTop = 0;
    const char* title = "";
    int4 oid = 0;
    int1 version = 0;
    const char* name = "";
    const char* id = "";
    int1 printCount = 0;      // receipts printed after saving an exchange
    TYPE_DESCRIPTOR(FPosSetup,
        FIELD(chinese), FIELD(english), FIELD(address), FIELD(foot), FIELD(pageWidth),
        FIELD(pageHeight), FIELD(chineseLeft), FIELD(chineseTop), FIELD(chineseColor),
        FIELD(chineseFont), FIELD(englishLeft), FIELD(englishTop), FIELD(englishColor),
        FIELD(englishFont), FIELD(addressLeft), FIELD(addressTop), FIELD(addressColor),
        FIELD(addressFont), FIELD(footLeft), FIELD(footTop), FIELD(footColor),
        FIELD(footFont), FIELD(titleLeft), FIELD(titleTop), FIELD(titleColor),
        FIELD(titleFont), FIELD(tableLeft), FIELD(tableTop), FIELD(tableColor),
        FIELD(tableFont), FIELD(image), FIELD(imageLeft), FIELD(imageTop), FIELD(title),
        FIELD(oid), FIELD(version), FIELD(name), FIELD(id), FIELD(printCount));
};

// The six text blocks of a receipt layout (Chinese name, English name, address, foot,
// title, exchange figures), in the order they travel.
struct FPosSetupBlock {
    int2 FPosSetup::*left;
    int2 FPosSetup::*top;
    int4 FPosSetup::*color;
    dbByteArray FPosSetup::*font;
};

inline constexpr FPosSetupBlock fposSetupBlocks[] = {
    {&FPosSetup::chineseLeft, &FPosSetup::chineseTop, &FPosSetup::chineseColor, &FPosSetup::chineseFont},
    {&FPosSetup::englishLeft, &FPosSetup::englishTop, &FPosSetup::englishColor, &FPosSetup::englishFont},
    {&FPosSetup::addressLeft, &FPosSetup::addressTop, &FPosSetup::addressColor, &FPosSetup::addressFont},
    {&FPosSetup::footLeft, &FPosSetup::footTop, &FPosSetup::footColor, &FPosSetup::footFont},
    {&FPosSetup::titleLeft, &FPosSetup::titleTop, &FPosSetup::titleColor, &FPosSetup::titleFont},
    {&FPosSetup::tableLeft, &FPosSetup::tableTop, &FPosSetup::tableColor, &FPosSetup::tableFont},
};

// Backup settings of the server.
struct BackupRecord {
    dbDateTime lastBackupDate;
    bool everytime = false;   // back up whenever the server closes
    bool everyday = false;
    int1 lastBackup = 0;      // slot of the next automatic backup
    int1 totalBackup = 0;
    const char* path = "";    // "" = the database's folder
    TYPE_DESCRIPTOR(BackupRecord,
        FIELD(lastBackupDate), FIELD(everytime), FIELD(everyday), FIELD(lastBackup),
        FIELD(totalBackup), FIELD(path));
};
