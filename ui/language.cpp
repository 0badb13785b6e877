/*
 * Installs Qt's Chinese catalogue into the application once, marking the translator by object name
 * so that a later call finds it and returns early.
 */
#include "ui/language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <memory>

namespace ui {

bool translateQtDialogs() {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return false;
    // Set before the check, so Qt keeps to its own dialogs even when the catalogue is missing.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    const char* installedName = "kestoQtTranslation";
    if (application->findChild<QTranslator*>(installedName, Qt::FindDirectChildrenOnly) != nullptr) {
        return true;
    }
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto translator = std::make_unique<QTranslator>(application);
    translator->setObjectName(installedName);
    if (!translator->load(qtTranslation, folder) || !QCoreApplication::installTranslator(translator.get())) {
        qWarning("Qt's Chinese translation %s.qm is not in %s (Debian's qt6-translations-l10n): "
                 "Qt's own dialogs speak English",
                 qtTranslation, qPrintable(folder));
        return false;
    }
    // The application, the translator's parent, now owns it; on failure the unique_ptr deletes it,
    // which also removes it from the children, so a later call tries again.
    translator.release();
    return true;
}

}  // namespace ui
