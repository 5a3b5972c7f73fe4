#include "terminal/engine/TerminalParser.h"

#include <cstring>

void TerminalParser::closeParam(bool sub)
{
    int *const p = openParam(); // an empty parameter counts too
    m_paramOpen = false;
    if (sub && p)
        m_subs |= quint64(1) << (p - m_params);
}

TerminalParser::Event TerminalParser::step(unsigned char byte, bool &consumed)
{
    consumed = true;
    // Anywhere: CAN and SUB abort what is open; ESC starts over (in a string it ends it first).
    if (byte == 0x18 || byte == 0x1a) {
        m_state = State::Ground;
        return Event::None;
    }
    if (m_state != State::String && m_state != State::StringEscape) {
        // In an escape or control sequence: ESC starts another, other controls act at once.
        if (byte == 0x1b) {
            startEscape();
            return Event::None;
        }
        if (byte < 0x20) {
            m_control = byte;
            return Event::Control;
        }
    }
    switch (m_state) {
    case State::Ground:
        return Event::None; // (the state layer's own)
    case State::Escape:
    case State::EscapeIntermediate:
        return escapeByte(byte);
    case State::CsiParam:
    case State::CsiIntermediate:
    case State::CsiIgnore:
        return csiByte(byte);
    case State::String:
        if (byte == 0x07) { // BEL ends it, as ST does
            m_state = State::Ground;
            m_stringBel = true;
            return m_stringTooLong ? Event::None : Event::String;
        }
        if (byte == 0x1b) {
            m_state = State::StringEscape;
            return Event::None;
        }
        if (byte < 0x20)
            return Event::None; // other controls inside a string are ignored
        if (m_stringSize < kMaxString)
            m_string[m_stringSize++] = char(byte);
        else
            m_stringTooLong = true;
        return Event::None;
    case State::StringEscape:
        // ESC \ is the string terminator; an ESC followed by anything else ends the string too, and
        // begins an escape sequence with that byte.
        m_stringBel = false;
        if (byte == '\\') {
            m_state = State::Ground;
        } else {
            startEscape();
            consumed = false;
        }
        return m_stringTooLong ? Event::None : Event::String;
    }
    return Event::None;
}

TerminalParser::Event TerminalParser::escapeByte(unsigned char byte)
{
    if (byte < 0x30) {
        addIntermediate(byte);
        m_state = State::EscapeIntermediate;
        return Event::None;
    }
    if (byte < 0x7f) {
        if (m_state == State::Escape) {
            switch (byte) {
            case '[':
                startCsi();
                return Event::None;
            case ']':
                startString(StringKind::Osc);
                return Event::None;
            case 'P':
                startString(StringKind::Dcs);
                return Event::None;
            case '_':
                startString(StringKind::Apc);
                return Event::None;
            case '^':
                startString(StringKind::Pm);
                return Event::None;
            case 'X':
                startString(StringKind::Sos);
                return Event::None;
            default:
                break;
            }
        }
        m_state = State::Ground;
        m_final = char(byte);
        return m_tooManyIntermediates ? Event::None : Event::Escape;
    }
    if (byte == 0x7f)
        return Event::None;
    // Not part of any sequence: the escape is dropped.
    m_state = State::Ground;
    return Event::None;
}

TerminalParser::Event TerminalParser::csiByte(unsigned char byte)
{
    if (byte >= 0x40 && byte < 0x7f) {
        const bool ignore = m_state == State::CsiIgnore || m_tooManyIntermediates;
        if (m_paramOpen)
            closeParam(false);
        m_state = State::Ground;
        m_final = char(byte);
        return ignore ? Event::None : Event::Csi;
    }
    if (byte == 0x7f || m_state == State::CsiIgnore)
        return Event::None;
    if (byte >= 0x80) { // not a sequence after all: ignored up to its final byte
        m_state = State::CsiIgnore;
        return Event::None;
    }
    if (byte < 0x30) {
        addIntermediate(byte);
        m_state = State::CsiIntermediate;
        return Event::None;
    }
    if (m_state == State::CsiIntermediate) { // a parameter after an intermediate
        m_state = State::CsiIgnore;
        return Event::None;
    }
    if (byte <= ';') { // a digit, a colon or a semicolon
        takeCsiParams(reinterpret_cast<const char *>(&byte), reinterpret_cast<const char *>(&byte) + 1);
        return Event::None;
    }
    // '<' '=' '>' '?': a private leader, only as the first byte.
    if (m_paramCount == 0 && !m_paramOpen && m_leader == 0) {
        m_leader = char(byte);
        return Event::None;
    }
    m_state = State::CsiIgnore;
    return Event::None;
}

const char *TerminalParser::takeCsiParams(const char *from, const char *end)
{
    const char *at = from;
    for (; at < end; ++at) {
        const unsigned digit = static_cast<unsigned char>(*at) - '0';
        if (digit < 10) {
            if (int *p = openParam())
                *p = *p == kDefault ? int(digit)
                                    : (*p > (kMaxParamValue - int(digit)) / 10 ? kMaxParamValue : *p * 10 + int(digit));
        } else if (*at == ';' || *at == ':') {
            closeParam(*at == ':');
        } else {
            break;
        }
    }
    return at;
}

const char *TerminalParser::takeStringBody(const char *from, const char *end)
{
    const char *at = from;
    while (at < end && static_cast<unsigned char>(*at) >= 0x20)
        ++at;
    const qsizetype size = at - from;
    const qsizetype room = kMaxString - m_stringSize;
    if (size > room)
        m_stringTooLong = true;
    const qsizetype taken = size < room ? size : room;
    if (taken > 0) {
        std::memcpy(m_string + m_stringSize, from, size_t(taken));
        m_stringSize += int(taken);
    }
    return at;
}
