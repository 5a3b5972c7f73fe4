// Prints the keys sheet's two client snippets for a relay URL, as a JSON object
// {"base_url": ..., "openai": ..., "anthropic": ...}, so that the tests with the official
// client libraries use exactly the base URLs the sheet shows.

#include "routing/GatewayKeyForms.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: gateway_snippets RELAY_URL\n");
        return 2;
    }
    const QString base = routing::gatewayBaseURL(QUrl(args.at(1)));
    const QJsonObject out{{QStringLiteral("base_url"), base},
                          {QStringLiteral("openai"), routing::openAISnippet(base)},
                          {QStringLiteral("anthropic"), routing::anthropicSnippet(base)}};
    const QByteArray text = QJsonDocument(out).toJson(QJsonDocument::Compact);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fputc('\n', stdout);
    return 0;
}
