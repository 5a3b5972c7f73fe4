// Launches children the way the application does (the relay through RelayProcessManager, an agent
// run through AgentProcess, a drawer shell on a pseudo-terminal through Pty), prints their process
// ids, then waits to be killed.
//
// Usage: child_lifetime_helper RESOURCES_FOLDER CONFIG_FOLDER WORKING_FOLDER

#include "agents/AgentProcess.h"
#include "auth/RelayProcessManager.h"
#include "terminal/Pty.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace {

QCoro::Task<void> launch(RelayProcessManager *relay, AgentProcess *agent, Pty *shell, QString workingFolder)
{
    try {
        // A drawer shell ends by the terminal's hang-up when the master goes with the application.
        Pty::Options options;
        options.program = QStringLiteral("/bin/sh");
        options.arguments = {QStringLiteral("-c"), QStringLiteral("exec sleep 300")};
        if (!shell->start(options))
            throw std::runtime_error("no pseudo-terminal");
        relay->start();
        // Named values only: g++ 12 mishandles temporaries inside co_await expressions.
        QString shell = QStringLiteral("/bin/sh");
        QStringList arguments;
        arguments << QStringLiteral("-c") << QStringLiteral("exec sleep 300");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        co_await agent->start(shell, arguments, workingFolder, environment);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "launch failed: %s\n", error.what());
        QCoreApplication::exit(2);
        co_return;
    }
    std::printf("relay %lld\nagent %lld\nshell %lld\n", static_cast<long long>(relay->processId()),
                static_cast<long long>(agent->processId()), static_cast<long long>(shell->pid()));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: child_lifetime_helper RESOURCES CONFIG WORKDIR\n");
        return 2;
    }
    RelayProcessManager::Setup setup;
    setup.resourcesFolder = QString::fromLocal8Bit(argv[1]);
    const QString configFolder = QString::fromLocal8Bit(argv[2]);
    setup.configFolder = [configFolder] { return configFolder; };
    setup.fixedInterpreters = {QStringLiteral("/usr/bin/python3")};
    RelayProcessManager relay(setup);
    AgentProcess agent;
    Pty shell;
    QTimer::singleShot(0, &app, [&] { launch(&relay, &agent, &shell, QString::fromLocal8Bit(argv[3])); });
    return app.exec();
}
