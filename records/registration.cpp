/*
 * Registers each program's tables with the engine in one fixed order and allows only one
 * registration in a process at a time. X-macro lists name every table once, and the same lists
 * build the registration members, the descriptor vector and the name list, so all three share one
 * order. ClientTables and ServerTables take the process-wide claim in a base, before any table
 * member is built, and give it back only after every member is destroyed.
 */
#include "records/registration.h"

#include "records/local_tables.h"
#include "records/server_tables.h"
#include "records/tables.h"

#include <atomic>
#include <stdexcept>

// Each program's tables, in the order it registers them.
#define KESTO_SHARED_TABLES(X)                                                        \
    X(Employee) X(Branch) X(BranchExInfo) X(Foreign) X(Exchange) X(ExInfo) X(ForeignAdj) \
    X(EmpMsg) X(Customer) X(CustomerFile) X(CustomerCategory) X(FPosSetup) X(BackupRecord)
#define KESTO_RESERVED_TABLES(X) X(ScannerSetup) X(ChequeSetup) X(BarcodeSetup) X(Cheque)
#define KESTO_CLIENT_ONLY_TABLES(X) X(ScreenSetting) X(FieldRecord)
#define KESTO_SERVER_ONLY_TABLES(X)                                                  \
    X(ServerSetup) X(AboutConfig) X(FShItem) X(FShift) X(FSoldItem) X(FSold) X(TivraException)
// Client order: 13 shared, 2 client-only and 4 reserved tables, 19 in all.
#define KESTO_CLIENT_TABLES(X) \
    KESTO_SHARED_TABLES(X) KESTO_CLIENT_ONLY_TABLES(X) KESTO_RESERVED_TABLES(X)
// Server order: 13 shared, 4 reserved and 7 server-only tables, 24 in all.
#define KESTO_SERVER_TABLES(X) \
    KESTO_SHARED_TABLES(X) KESTO_RESERVED_TABLES(X) KESTO_SERVER_ONLY_TABLES(X)

// Every table is defined once here, whichever program registers it.
#define KESTO_DEFINE_TABLE(T) REGISTER_OWNED(T)
KESTO_SHARED_TABLES(KESTO_DEFINE_TABLE)
KESTO_RESERVED_TABLES(KESTO_DEFINE_TABLE)
KESTO_CLIENT_ONLY_TABLES(KESTO_DEFINE_TABLE)
KESTO_SERVER_ONLY_TABLES(KESTO_DEFINE_TABLE)

namespace {

std::atomic<bool> registered{false};

// Claims the one registration of the process; the members of the registration that
// derives from it are built after it and destroyed before it lets go.
struct RegistrationClaim {
    RegistrationClaim() {
        // exchange sets the flag and returns its old value in one step, so when two constructions
        // race, only one of them sees false.
        if (registered.exchange(true)) {
            throw std::logic_error("the tables of a program are already registered");
        }
    }
    // Also runs when a table member's constructor throws, because the base is already fully built,
    // so a failed registration gives the claim back.
    ~RegistrationClaim() { registered = false; }
};

#define KESTO_TABLE_MEMBER(T) dbRegisteredTable<T> table##T;
#define KESTO_TABLE_ENTRY(T) table##T.get(),

// Members are built in declaration order, which is the registration order.
class ClientTables : public TableRegistration, private RegistrationClaim {
  public:
    const std::vector<dbTableDescriptor*>& tables() const override { return list; }

  private:
    // The list is declared after the table members, so it is built from members that already
    // exist.
    KESTO_CLIENT_TABLES(KESTO_TABLE_MEMBER)
    std::vector<dbTableDescriptor*> list{KESTO_CLIENT_TABLES(KESTO_TABLE_ENTRY)};
};

class ServerTables : public TableRegistration, private RegistrationClaim {
  public:
    const std::vector<dbTableDescriptor*>& tables() const override { return list; }

  private:
    KESTO_SERVER_TABLES(KESTO_TABLE_MEMBER)
    std::vector<dbTableDescriptor*> list{KESTO_SERVER_TABLES(KESTO_TABLE_ENTRY)};
};

}  // namespace

std::unique_ptr<TableRegistration> registerTables(KestoProgram program) {
    if (program == KestoProgram::client) {
        return std::make_unique<ClientTables>();
    }
    return std::make_unique<ServerTables>();
}

std::vector<const char*> tableNames(KestoProgram program) {
// Stringizes the same X-macro lists, so each name sits at the index of its table in the
// registration order.
#define KESTO_TABLE_NAME(T) #T,
    if (program == KestoProgram::client) {
        return {KESTO_CLIENT_TABLES(KESTO_TABLE_NAME)};
    }
    return {KESTO_SERVER_TABLES(KESTO_TABLE_NAME)};
#undef KESTO_TABLE_NAME
}
