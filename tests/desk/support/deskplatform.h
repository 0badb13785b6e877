// The platform the desk windows' tests run on: printouts captured as PDF, a fixed clock,
// messages recorded, questions answered from a list, the save dialog answered with a name,
// and documents opened only on paper.
#pragma once

#include "ui/platform.h"

#include <QStringList>

#include <deque>

namespace testing_desk {

class DeskPlatform : public ui::PdfCapture {
  public:
    DeskPlatform(const QString& folder, const QStringList& printers = {"報表", "收據"})
        : PdfCapture(folder, printers) {}

    void message(const QString& text, QWidget*) override { messages << text; }
    bool question(const QString& text, QWidget*) override {
        questions << text;
        if (answers.empty()) return false;
        bool yes = answers.front();
        answers.pop_front();
        return yes;
    }
    QString saveFileName(QWidget*, const QString&, const QString&, const QString& filter) override {
        filters << filter;
        return saveName;
    }
    bool openDocument(const QString& path) override {
        opened << path;
        return true;
    }
    QDateTime now() override { return QDateTime(QDate(2024, 3, 5), QTime(10, 20, 30)); }

    QStringList messages;
    QStringList questions;
    std::deque<bool> answers;
    QString saveName;
    QStringList filters;
    QStringList opened;
};

}  // namespace testing_desk
