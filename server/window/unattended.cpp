/*
 * Headless versions of the ui::Platform dialogs: messages and questions go to the server log, a
 * question logged with its No answer, and the input and file dialogs return as if cancelled.
 */
#include "server/window/unattended.h"

#include "server/log.h"

#include <QGuiApplication>

void UnattendedPlatform::message(const QString& text, QWidget*) {
    serverLog(text.toStdString());
}

bool UnattendedPlatform::question(const QString& text, QWidget*) {
    serverLog(text.toStdString() + " (否)");
    return false;
}

bool UnattendedPlatform::input(const QString&, QString&, QWidget*, int) {
    return false;
}

QString UnattendedPlatform::openFileName(QWidget*, const QString&, const QString&, const QString&) {
    return QString();
}

QString UnattendedPlatform::saveFileName(QWidget*, const QString&, const QString&, const QString&,
                                        Overwrite) {
    return QString();
}

bool runsUnattended() {
    // Qt's offscreen and minimal platforms show nothing on any screen.
    QString name = QGuiApplication::platformName();
    return name == "offscreen" || name == "minimal";
}
