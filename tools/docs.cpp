// The manual page and the bash completion of the tool, made from its command
// table: "vornrecycle --print-man" and "--print-completion" print them, the
// build writes them and installs them, so neither can say other than --help.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "cli.h"

namespace vorncli {
namespace {

// One line of text as a roff source line: backslashes and dashes escaped, a
// leading '.' or '\'' (a request to roff) neutralised.
std::string Roff(const std::string &line) {
    std::string out;
    if (!line.empty() && (line[0] == '.' || line[0] == '\''))
        out = "\\&";
    for (char c : line) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

// A help text as roff: the prose is filled, indented lines (option tables)
// are kept as they are, an empty line starts a paragraph.
void PrintRoffText(FILE *out, const char *szText) {
    bool noFill = false;
    const std::string text = szText;
    std::string::size_type pos = 0;
    while (pos < text.size()) {
        std::string::size_type end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const bool indented = !line.empty() && line[0] == ' ';
        if (indented != noFill) {
            fputs(indented ? ".nf\n" : ".fi\n", out);
            noFill = indented;
        }
        fprintf(out, "%s\n", line.empty() ? ".PP" : Roff(line).c_str());
    }
    if (noFill)
        fputs(".fi\n", out);
}

// Whether c may stand in an option's name.
bool OptionChar(char c) { return islower(static_cast<unsigned char>(c)) || isdigit(static_cast<unsigned char>(c)) || c == '-'; }

// The words of text that look like an option: "--name" anywhere, "-x" (one
// letter) in the argument line only.
void AddOptions(const char *szText, bool blShort, std::set<std::string> *pOpts) {
    const std::string t = szText;
    for (std::string::size_type i = 0; i < t.size(); ++i) {
        if (t[i] != '-' || (i > 0 && (isalnum(static_cast<unsigned char>(t[i - 1])) || t[i - 1] == '-')))
            continue;
        if (t.compare(i, 2, "--") == 0 && i + 2 < t.size() && islower(static_cast<unsigned char>(t[i + 2]))) {
            std::string::size_type e = i + 2;
            while (e < t.size() && OptionChar(t[e]))
                ++e;
            while (t[e - 1] == '-')
                --e;
            pOpts->insert(t.substr(i, e - i));
            i = e;
        } else if (blShort && i + 1 < t.size() && islower(static_cast<unsigned char>(t[i + 1])) &&
                   (i + 2 == t.size() || !OptionChar(t[i + 2]))) {
            pOpts->insert(t.substr(i, 2));
            ++i;
        }
    }
}

// What the operand at each place of one form of a command's argument line
// is, for the completion: "@share" (share names, and home where the line
// allows it), "@file", or the words the line lists ("get set").
std::vector<std::string> FormKinds(const std::string &form) {
    std::vector<std::string> kinds;
    std::string::size_type pos = 0;
    while (pos < form.size()) {
        std::string::size_type end = form.find(' ', pos);
        if (end == std::string::npos)
            end = form.size();
        std::string tok = form.substr(pos, end - pos);
        pos = end + 1;
        while (!tok.empty() && (tok[0] == '[' || tok[0] == '('))
            tok.erase(0, 1);
        while (!tok.empty() && (tok.back() == ']' || tok.back() == ')' || tok.back() == '.'))
            tok.pop_back();
        if (tok.empty() || tok[0] == '-')
            continue;
        if (tok.find("SHARE") != std::string::npos) {
            kinds.push_back(tok.find("home") != std::string::npos ? "@share home" : "@share");
            continue;
        }
        bool words = true;
        for (char c : tok)
            words = words && (islower(static_cast<unsigned char>(c)) || c == '|' || c == '-');
        if (words) {
            for (char &c : tok)
                if (c == '|')
                    c = ' ';
            kinds.push_back(tok);
        } else {
            kinds.push_back("@file");
        }
    }
    return kinds;
}

// The kinds of every form of the line (forms are parted by " | "), place by
// place: the words of all forms together, share names with the words of
// another form.
std::vector<std::string> OperandKinds(const char *szArgs) {
    const std::string a = szArgs;
    std::vector<std::string> kinds;
    std::string::size_type pos = 0;
    for (;;) {
        const std::string::size_type bar = a.find(" | ", pos);
        const std::vector<std::string> form = FormKinds(a.substr(pos, bar == std::string::npos ? bar : bar - pos));
        for (size_t i = 0; i < form.size(); ++i) {
            if (i >= kinds.size()) {
                kinds.push_back(form[i]);
                continue;
            }
            if (form[i] == "@file" || kinds[i] == "@file" || form[i][0] == '@')
                continue;
            // Words of this form added to the words (or the share names) there.
            std::string merged = kinds[i];
            std::string::size_type w = 0;
            while (w < form[i].size()) {
                std::string::size_type e = form[i].find(' ', w);
                if (e == std::string::npos)
                    e = form[i].size();
                const std::string word = form[i].substr(w, e - w);
                if ((" " + merged + " ").find(" " + word + " ") == std::string::npos)
                    merged += " " + word;
                w = e + 1;
            }
            kinds[i] = merged;
        }
        if (bar == std::string::npos)
            break;
        pos = bar + 3;
    }
    return kinds;
}

}  // namespace

std::set<std::string> CommandOptions(const Command &c) {
    std::set<std::string> opts;
    AddOptions(c.args, true, &opts);
    AddOptions(c.help, false, &opts);
    opts.insert("--help");
    return opts;
}

void PrintManPage(FILE *out, const Command *pCommands, size_t nCommands, const char *szGeneral) {
    fprintf(out,
            ".\\\" Made by \"vornrecycle --print-man\" from the tool's command table.\n"
            ".TH VORNRECYCLE 1 \"\" \"vornrecycle %s\" \"System Administration\"\n"
            ".SH NAME\n"
            "vornrecycle \\- manage the recycle bins of the shares and homes\n"
            ".SH SYNOPSIS\n"
            ".B vornrecycle\n"
            "[\\-q|\\-\\-quiet] COMMAND [ARGS]\n"
            ".br\n"
            ".B vornrecycle\n"
            "COMMAND \\-\\-help\n"
            ".SH DESCRIPTION\n",
            VORN_VERSION);
    PrintRoffText(out, szGeneral);
    fputs(".SH COMMANDS\n", out);
    for (size_t i = 0; i < nCommands; ++i) {
        const Command &c = pCommands[i];
        // An argument line of several lines is one heading: each run of
        // blanks and line ends one space.
        std::string args;
        for (const char *p = c.args; *p; ++p) {
            if (isspace(static_cast<unsigned char>(*p))) {
                if (!args.empty() && args.back() != ' ')
                    args += ' ';
            } else {
                args += *p;
            }
        }
        while (!args.empty() && args.back() == ' ')
            args.pop_back();
        fprintf(out, ".SS \"%s %s\"\n", c.name, Roff(args).c_str());
        fprintf(out, "%s.\n.PP\n", Roff(c.summary).c_str());
        PrintRoffText(out, c.help);
    }
    fputs(".SH FILES\n"
          ".TP\n"
          ".I $VORN_SYSROOT/etc/vornshare.conf\n"
          "the shares and their bin settings\n"
          ".TP\n"
          ".I $VORN_SYSROOT/etc/vorninfo.conf\n"
          "the switch of the home bins\n",
          out);
}

void PrintCompletion(FILE *out, const Command *pCommands, size_t nCommands) {
    fputs("# bash completion for vornrecycle, made by \"vornrecycle --print-completion\"\n"
          "# from the tool's command table.\n"
          "\n"
          "# The share names of the share file the tool reads.\n"
          "_vornrecycle_shares() {\n"
          "    local conf=\"${VORN_SYSROOT:-}/etc/vornshare.conf\"\n"
          "    [ -r \"$conf\" ] || return 0\n"
          "    sed -n 's/^[[:space:]]*\\[\\(.*[^[:space:]]\\)[[:space:]]*\\][[:space:]]*$/\\1/p' \"$conf\"\n"
          "}\n"
          "\n"
          "_vornrecycle() {\n"
          "    local cur=${COMP_WORDS[COMP_CWORD]} cmd= at=0 i n=0 opts= kinds=() kind\n"
          "    COMPREPLY=()\n"
          "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
          "        case ${COMP_WORDS[i]} in\n"
          "            -q|--quiet) ;;\n"
          "            *) cmd=${COMP_WORDS[i]}; at=$i; break ;;\n"
          "        esac\n"
          "    done\n"
          "    if [ -z \"$cmd\" ]; then\n"
          "        COMPREPLY=($(compgen -W \"",
          out);
    for (size_t i = 0; i < nCommands; ++i)
        fprintf(out, "%s ", pCommands[i].name);
    fputs("-q --quiet --help --version --print-man --print-completion\" -- \"$cur\"))\n"
          "        return 0\n"
          "    fi\n"
          "    case $cmd in\n",
          out);
    for (size_t i = 0; i < nCommands; ++i) {
        const Command &c = pCommands[i];
        std::string opts;
        for (const std::string &o : CommandOptions(c))
            opts += (opts.empty() ? "" : " ") + o;
        fprintf(out, "        %s) opts=\"%s\"; kinds=(", c.name, opts.c_str());
        bool first = true;
        for (const std::string &k : OperandKinds(c.args)) {
            fprintf(out, "%s\"%s\"", first ? "" : " ", k.c_str());
            first = false;
        }
        fputs(") ;;\n", out);
    }
    fputs("        *) return 0 ;;\n"
          "    esac\n"
          "    if [[ $cur == -* ]]; then\n"
          "        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
          "        return 0\n"
          "    fi\n"
          "    for ((i = at + 1; i < COMP_CWORD; i++)); do\n"
          "        [[ ${COMP_WORDS[i]} == -* ]] || n=$((n + 1))\n"
          "    done\n"
          "    kind=${kinds[n]:-@file}\n"
          "    case $kind in\n"
          "        @share*) COMPREPLY=($(compgen -W \"$(_vornrecycle_shares) ${kind#@share}\" -- \"$cur\")) ;;\n"
          "        @file) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n"
          "        *) COMPREPLY=($(compgen -W \"$kind\" -- \"$cur\")) ;;\n"
          "    esac\n"
          "    return 0\n"
          "}\n"
          "complete -F _vornrecycle vornrecycle\n",
          out);
}

}  // namespace vorncli
