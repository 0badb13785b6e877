// KestoClient: the counter program. Its tables are registered before the main window
// exists, so the local database holds all of them; everything else is opened from the
// main window.
#include "client/app/main_form.h"
#include "client/customers/scanner.h"
#include "engine/socket.h"
#include "records/registration.h"
#include "ui/language.h"

#include <QApplication>

int main(int argc, char** argv) {
    ignoreBrokenPipe();
    QApplication app(argc, argv);
    ui::translateQtDialogs();
    std::unique_ptr<TableRegistration> tables = registerTables(KestoProgram::client);
    // Started by the first scan, SANE is ended only here, once the windows are gone.
    SaneSession scanning;
    TMainForm form;
    QObject::connect(&form, &QDialog::finished, &app, &QCoreApplication::quit);
    form.show();
    return app.exec();
}
