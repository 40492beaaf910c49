#!/usr/bin/env python3
"""Finds temporaries that g++ 12 destroys twice: in a full-expression that holds a co_await, an
aggregate-initialised temporary (a lambda's closure, a struct built with braces or parentheses, a
std::array) is destroyed twice. A lambda that holds a shared_ptr then drops one reference too
many and frees what others still use.

It also mishandles the branches of such an expression: a temporary of the operand that `&&` or
`||` skips is constructed all the same, and a conditional operator whose branches are objects
destroys one more than it made when the branch without the co_await is taken.

Flagged: lambdas that capture by copy (those capturing only by reference or `this` have nothing to
destroy), braced initialisers (`T{...}`, `{...}` as an argument), since which of those build an
aggregate depends on the type, and the operators `&&`, `||` and `?:` (Asio's operators that join
awaitables, `co_await (a || b)`, are calls and pass). A named object, declared before the
statement, is safe; so is a type with constructors built with parentheses, and an `if` in place
of a branching operator. A struct built with parentheses is not found here (that needs the
types); the convention is to name it too.

Usage: await_temporaries.py ROOT...   (exit status 1 when something is found)
       await_temporaries.py --self-test
"""

import os
import re
import sys


def blank_literals(src):
    """The source with comments and string and character literals blanked, offsets kept."""
    out = list(src)
    i, n = 0, len(src)

    def blank(a, b):
        for k in range(a, min(b, n)):
            if out[k] != '\n':
                out[k] = ' '

    while i < n:
        c = src[i]
        if src.startswith('//', i):
            j = src.find('\n', i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif src.startswith('/*', i):
            j = src.find('*/', i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif src.startswith('R"', i) and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == '_')):
            m = re.match(r'R"([^(]*)\(', src[i:])
            if not m:
                i += 1
                continue
            end = src.find(')' + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            blank(i + 1, end)
            i = end
        elif c in '"\'':
            if c == "'" and i > 0 and src[i - 1].isalnum():  # a digit separator
                i += 1
                continue
            j = i + 1
            while j < n and src[j] != c and src[j] != '\n':
                j += 2 if src[j] == '\\' else 1
            blank(i + 1, j)
            i = j + 1
        else:
            i += 1
    return ''.join(out)


def match_brackets(s):
    pairs = {')': '(', ']': '[', '}': '{'}
    match, stack = {}, []
    for i, c in enumerate(s):
        if c in '([{':
            stack.append(i)
        elif c in ')]}':
            while stack and s[stack[-1]] != pairs[c]:  # unbalanced preprocessor branches
                stack.pop()
            if stack:
                j = stack.pop()
                match[i], match[j] = j, i
    return match


def full_expression(s, match, at):
    """The span of the statement's expression around the co_await at `at`."""
    i, outward = at - 1, 0
    while i >= 0:
        c = s[i]
        if c in ')]}' and i in match:
            if c == '}' and outward == 0:
                break
            if c == ')' and outward == 0 and re.search(r'\b(if|for|while|switch)\s*$', s[:match[i]]):
                break
            i = match[i] - 1
            continue
        if c == '(' and re.search(r'\b(if|for|while|switch)\s*$', s[:i]) and i in match:
            return i + 1, match[i]  # the condition of a statement
        if c in '([':
            outward += 1
        elif c in '{;':
            break
        i -= 1
    start = i + 1
    j, n, closed = at, len(s), 0
    while j < n:
        c = s[j]
        if c == '{' and closed and s[:j].rstrip().endswith(')'):
            break  # the body of an if or a loop whose condition holds the co_await
        if c in '([{' and j in match:
            j = match[j] + 1
            continue
        if c in ')]':
            closed += 1
        elif c in '};':
            break
        j += 1
    return start, j


INTRODUCER = re.compile(r'\[([^\[\]]*)\]\s*(?=\(|\{|mutable\b|->)')


def is_subscript(s, i):
    k = i - 1
    while k >= 0 and s[k] in ' \t\n':
        k -= 1
    if k < 0 or not (s[k].isalnum() or s[k] in '_)]'):
        return False
    word = re.search(r'(\w+)$', s[:k + 1])
    return not (word and word.group(1) in ('return', 'co_return', 'co_await', 'co_yield', 'case'))


def lambda_body(s, match, j):
    n = len(s)
    while j < n and s[j] in ' \t\n':
        j += 1
    if j < n and s[j] == '(' and j in match:
        j = match[j] + 1
    while j < n and s[j] not in '{;)':
        if s[j] in '([' and j in match:
            j = match[j] + 1
            continue
        j += 1
    if j < n and s[j] == '{' and j in match:
        return j, match[j]
    return None


def copies(captures):
    for c in captures.split(','):
        c = c.strip()
        if c and c not in ('&', 'this', '*this') and not c.startswith('&'):
            return True
    return False


def findings(src):
    """(line, what) of each lambda that copies captures, braced initialiser and branching operator
    in a co_await's full-expression."""
    s = blank_literals(src)
    match = match_brackets(s)
    spans, out = set(), []

    def line_of(k):
        return src.count('\n', 0, k) + 1
    for aw in re.finditer(r'\bco_await\b', s):
        a, b = full_expression(s, match, aw.start())
        if (a, b) in spans:
            continue
        spans.add((a, b))
        lambdas = []
        for m in INTRODUCER.finditer(s, a, b):
            if not is_subscript(s, m.start()):
                lambdas.append((m.start(), m.group(1), lambda_body(s, match, m.end())))
        bodies = [body for _, _, body in lambdas if body]
        for at, captures, _ in lambdas:
            # A lambda inside another one's body belongs to that body's own statements.
            if any(o < at < c for o, c in bodies):
                continue
            if copies(captures):
                out.append((line_of(at), f'lambda [{captures.strip()}]'))
        for k in range(a, b):
            if any(o <= k <= c for o, c in bodies):
                continue
            if s[k] == '{' and braced_init(s, k):
                out.append((line_of(k), 'braced initialiser'))
            elif s[k] == '?' or (s[k] in '&|' and s[k + 1] == s[k] and s[k - 1] != s[k]):
                if not awaitable_operator(s, match, k):
                    out.append((line_of(k), f'operator {s[k:k + 2].strip()}'))
    return out


def awaitable_operator(s, match, k):
    """Whether the && or || at k joins awaitables (Asio's operators, `co_await (a || b)`), which
    are calls that wait for both or either, not a branch of the expression."""
    if s[k] == '?':
        return False
    i, depth = k - 1, 0
    while i >= 0:
        c = s[i]
        if c in ')]}' and i in match:
            i = match[i] - 1
            continue
        if c in '([{':
            if c != '(':
                return False
            before = s[:i].rstrip()
            if re.search(r'\bco_await$', before):
                return True
            # A group that is itself an operand of a joining operator: `co_await (a || (b || c))`.
            if before.endswith(('||', '&&')):
                return awaitable_operator(s, match, len(before) - 2)
            return False
        i -= 1
    return False


def braced_init(s, k):
    """Whether the brace at k opens an initialiser rather than a block."""
    before = s[:k].rstrip()
    if not before or before[-1] in ');{}:':
        return False
    if re.search(r'\b(else|do|try)$', before):
        return False
    # A single byte is a scalar, whatever the braces.
    return not re.search(r'std::byte\s*$', before)


SELF_TEST = [
    # (snippet, number of findings)
    ('auto [ec] = co_await q.AsyncWait([s] { return s->done; }, token);', 1),
    ('int r = Sync([c] { return 1; }) + co_await Plain(1);', 1),
    ('r = co_await Take(Opts{[c = std::move(c)] { return 1; }});', 2),
    ('if (co_await Ready([p]() { return p.ok(); })) {}', 1),
    ('auto ready = [s] { return s->done; };\nco_await q.AsyncWait(ready, token);', 0),
    ('co_await q.AsyncWait([this, &x] { return x; }, token);', 0),
    ('co_await q.AsyncWait([&] { return done; }, token);', 0),
    ('Spawn(ex, [state]() -> awaitable<void> { co_await Loop(state); });', 0),
    ('Spawn(ex, [s]() -> awaitable<void> { co_await F([t] { return 1; }); });', 1),
    ('Error e = co_await (*links)[i]->Write(std::move(b));', 0),
    ('if (co_await Plain(1)) { co_return Sync([c] { return 1; }); }', 0),
    ('if (Error e = co_await Write(b)) { Spawn([c] { return 1; }); }', 0),
    ('if (!r) { F([c] {}); }\nif (Error e = co_await Write(b)) co_return e;', 0),
    ('while (co_await Next([c] { return c; })) {}', 1),
    ('co_await Send(Packet{std::move(b), dst});', 1),
    ('co_await Send(ctx, {}, dst);', 1),
    ('co_await WaitReport(s, TimePoint{}, [](S&) {});', 1),
    ('if (head[1] != std::byte{0}) { co_await Fail(); }', 0),
    ('for (;;) { co_await Step(); }', 0),
    ('co_await Wait(q, [this] { return ready_; });', 0),
    ('co_return failed ? co_await c->CloseWrite() : err;', 1),
    ('if (p && co_await Send(std::string(p->name))) {}', 1),
    ('ok += (co_await Read()) ? 1 : 0;', 1),
    ('auto r = co_await (timer.async_wait(t) || ctx.AsyncWait(t));', 0),
    ('auto [a, b] = co_await (Lookup(x, false) && Lookup(x, true));', 0),
    ('auto r = co_await (a.Wait() || (b.Wait() || c.Wait()));', 0),
    ('// co_await F([s] {})\nlog("co_await G([s] {})");', 0),
]


def self_test():
    bad = 0
    for snippet, want in SELF_TEST:
        got = len(findings(snippet))
        if got != want:
            print(f'self-test: {got} findings, want {want}: {snippet!r}')
            bad += 1
    print(f'self-test: {len(SELF_TEST) - bad} of {len(SELF_TEST)} cases pass')
    return 1 if bad else 0


def main(argv):
    if argv[1:] == ['--self-test']:
        return self_test()
    found = 0
    for root in argv[1:]:
        for folder, dirs, files in os.walk(root):
            dirs[:] = sorted(d for d in dirs if not d.startswith(('.', 'build')))
            for name in sorted(files):
                if not name.endswith(('.cc', '.h')):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    src = f.read()
                if 'co_await' not in src:
                    continue
                for line, what in findings(src):
                    if what.startswith('operator'):
                        fix = ('g++ 12 mishandles the temporaries of its branches; use an if '
                               'statement, or compute the operands first')
                    else:
                        fix = 'g++ 12 destroys such a temporary twice; name it before the statement'
                    print(f'{path}:{line}: {what} inside an expression that awaits: {fix}')
                    found += 1
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
