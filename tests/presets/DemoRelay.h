#pragma once

// The stand-in relay with its offline demo lane (structured output), signed in.

#include "presets/PresetSheets.h"
#include "relay/RelayClient.h"
#include "support/RelayStandIn.h"

#include <QProcessEnvironment>

#include <memory>

namespace presets_test {

struct DemoRelay {
    DemoRelay() : standIn(RelayStandIn::Options{true, environment(), {}, 0})
    {
        started = standIn.start();
        if (started)
            client = std::make_shared<RelayClient>(standIn.baseUrl(), standIn.localToken());
    }
    static QProcessEnvironment environment()
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("TESK_RELAY_DEMO_LANE"), QStringLiteral("1"));
        return env;
    }
    ClientSource source() const
    {
        return [c = client] { return c; };
    }
    RelayStandIn standIn;
    bool started = false;
    RelayClientPtr client;
};

} // namespace presets_test
