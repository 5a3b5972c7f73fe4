#pragma once

// An X server of its own (Xvfb) for tests that run the application the way a desktop does, and
// what they ask of it over xcb.

#include <QProcess>
#include <QString>

namespace x_test {

/// An X server of its own on a display nobody uses, ended with the test.
class XServer {
public:
    bool start();
    ~XServer();
    QString display() const { return m_display; }
    /// This process's environment for a program that is to run on this server through Qt's X11
    /// platform.
    QProcessEnvironment environment() const;

private:
    QProcess m_process;
    QString m_display;
};

} // namespace x_test
