#pragma once

#include <QApplication>

// The program's application object: Fusion style, and it keeps running with every window closed
// because the client lives in the system tray. Qt's own command-line options are not honoured.
class Application : public QApplication
{
    Q_OBJECT
public:
    explicit Application(const char* program);
};
