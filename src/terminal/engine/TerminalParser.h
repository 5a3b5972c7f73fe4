#pragma once

// The DEC/ANSI escape sequence state machine (the part of the VT500 parser that is not text):
// escape sequences, control sequences with their parameters, sub-parameters (colons),
// intermediates and private leader, and the strings of OSC, DCS, APC, PM and SOS. Text (the
// ground state) is the state layer's own, where it is drawn straight into the screen; it hands
// the parser every byte from an ESC on, until the parser is back in the ground state.
//
// Everything is bounded: parameters past kMaxParams, intermediates past kMaxIntermediates and
// string bytes past kMaxString are consumed and dropped (a sequence with too many intermediates
// is dropped whole, a string too long is dropped whole); nothing is ever read or written past
// its room, and nothing allocates after construction.

#include <QtGlobal>

#include <cstddef>

class TerminalParser {
public:
    // xterm keeps 30 parameters; an SGR with true-colour foreground, background and underline
    // colours plus attributes takes about 20 (sub-parameters count as parameters).
    static constexpr int kMaxParams = 32;
    static constexpr int kMaxIntermediates = 2;
    static constexpr int kMaxString = 4096;
    static constexpr int kMaxParamValue = 65535; // larger numbers are taken as this
    static constexpr int kDefault = -1; // a parameter left empty

    enum class Event : quint8 {
        None, // nothing to do yet
        Control, // a C0 control met inside a sequence: executed as it comes (control())
        Escape, // an escape sequence (final() and intermediates())
        Csi, // a control sequence (leader(), params, intermediates(), final())
        String, // a whole OSC, DCS, APC, PM or SOS string (stringKind(), string())
    };
    enum class StringKind : quint8 { Osc, Dcs, Apc, Pm, Sos };

    /// After an ESC in the ground state: the bytes that follow belong to the parser.
    void startEscape()
    {
        m_state = State::Escape;
        m_intermediateCount = 0;
        m_tooManyIntermediates = false;
    }
    bool inGround() const { return m_state == State::Ground; }
    /// Back to the ground state, whatever was open (a reset).
    void reset() { m_state = State::Ground; }

    /// One byte in a state other than ground. `consumed` false: the byte is to be given again
    /// (it ended a string and begins what follows).
    Event step(unsigned char byte, bool &consumed);
    /// In a string's body: takes the bytes up to the first that may end it (a control), at
    /// once. Returns where it stopped; `end` when it took everything.
    const char *takeStringBody(const char *from, const char *end);
    bool inStringBody() const { return m_state == State::String; }
    /// In a control sequence's parameters: takes the digits, semicolons and colons at once.
    /// Returns where it stopped.
    const char *takeCsiParams(const char *from, const char *end);
    bool inCsiParams() const { return m_state == State::CsiParam; }

    unsigned char control() const { return m_control; }
    char final() const { return m_final; }
    char leader() const { return m_leader; }
    int intermediateCount() const { return m_intermediateCount; }
    char intermediate(int i) const { return m_intermediates[i]; }
    /// The intermediates as one number (the first in the low byte), 0 for none.
    int intermediates() const
    {
        return m_intermediateCount == 0 ? 0
               : m_intermediateCount == 1 ? quint8(m_intermediates[0])
                                          : quint8(m_intermediates[0]) | quint8(m_intermediates[1]) << 8;
    }

    int paramCount() const { return m_paramCount; }
    /// kDefault for an empty one and for one past the count.
    int param(int i) const { return i < m_paramCount ? m_params[i] : kDefault; }
    int param(int i, int otherwise) const
    {
        const int p = param(i);
        return p == kDefault ? otherwise : p;
    }
    /// A count: at least 1.
    int count(int i) const
    {
        const int p = param(i);
        return p <= 0 ? 1 : p;
    }
    /// Whether parameter i is followed by a sub-parameter (a colon after it).
    bool hasSub(int i) const { return i < m_paramCount && (m_subs >> i & 1); }

    StringKind stringKind() const { return m_stringKind; }
    const char *string() const { return m_string; }
    int stringSize() const { return m_stringSize; }
    /// Whether the string was ended by BEL rather than ST: an answer ends as its question did.
    bool stringEndedByBel() const { return m_stringBel; }

private:
    enum class State : quint8 {
        Ground,
        Escape,
        EscapeIntermediate,
        CsiParam,
        CsiIntermediate,
        CsiIgnore,
        String,
        StringEscape,
    };
    void startCsi()
    {
        m_state = State::CsiParam;
        m_leader = 0;
        m_intermediateCount = 0;
        m_tooManyIntermediates = false;
        m_paramCount = 0;
        m_subs = 0;
        m_paramOpen = false;
    }
    void startString(StringKind kind)
    {
        m_state = State::String;
        m_stringKind = kind;
        m_stringSize = 0;
        m_stringTooLong = false;
    }
    void addIntermediate(unsigned char byte)
    {
        if (m_intermediateCount < kMaxIntermediates)
            m_intermediates[m_intermediateCount++] = char(byte);
        else
            m_tooManyIntermediates = true;
    }
    /// The parameter being written, opened on its first byte: nullptr past the room (its digits
    /// go nowhere).
    int *openParam()
    {
        if (!m_paramOpen) {
            m_paramOpen = true;
            if (m_paramCount < kMaxParams) {
                m_params[m_paramCount] = kDefault;
                m_current = &m_params[m_paramCount++];
            } else {
                m_current = nullptr;
            }
        }
        return m_current;
    }
    void closeParam(bool sub);
    Event csiByte(unsigned char byte);
    Event escapeByte(unsigned char byte);

    State m_state = State::Ground;
    unsigned char m_control = 0;
    char m_final = 0;
    char m_leader = 0;
    bool m_tooManyIntermediates = false;
    bool m_paramOpen = false;
    bool m_stringTooLong = false;
    bool m_stringBel = false;
    StringKind m_stringKind = StringKind::Osc;
    int m_intermediateCount = 0;
    char m_intermediates[kMaxIntermediates] = {};
    int m_paramCount = 0;
    quint64 m_subs = 0;
    int m_params[kMaxParams] = {};
    int *m_current = nullptr;
    int m_stringSize = 0;
    char m_string[kMaxString];
};
