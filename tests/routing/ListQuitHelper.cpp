// A long list sheet in a process of its own, for the test that quits it with a signal while the
// list loads. Arguments: the relay URL and the sheet, "keys" or "console". Prints "SHOWN" once the
// sheet shows and "ROWS" once its list has rows, then runs until a signal quits it.

#include "platform/QuitSignals.h"
#include "relay/RelayClient.h"
#include "routing/views/GatewayAccessView.h"
#include "routing/views/RoutingView.h"
#include "ui/RowList.h"

#include <QApplication>

#include <cstdio>
#include <memory>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    if (argc < 3)
        return 2;
    QuitSignals quitSignals;
    const auto client = std::make_shared<RelayClient>(QUrl(QString::fromLocal8Bit(argv[1])), QStringLiteral("token"));
    const auto source = [client] { return client; };
    const bool keys = QString::fromLocal8Bit(argv[2]) == QLatin1String("keys");
    std::unique_ptr<Sheet> sheet;
    if (keys)
        sheet = std::make_unique<GatewayAccessView>(source);
    else
        sheet = std::make_unique<RoutingView>(source);
    sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    RowList *list = sheet->findChild<RowList *>(keys ? QStringLiteral("keyRows") : QStringLiteral("laneRows"));
    QObject::connect(list, &RowList::rowsMade, list, [list] {
        static bool told = false;
        if (told || list->made() == 0)
            return;
        told = true;
        std::printf("ROWS\n");
        std::fflush(stdout);
    });
    sheet->show();
    std::printf("SHOWN\n");
    std::fflush(stdout);
    return application.exec();
}
