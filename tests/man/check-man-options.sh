#!/usr/bin/env bash
# check-man-options.sh SOURCE BUILD
# Each program's options must be those of its manual page, both ways:
#   zervalo      the slash options of its usage text (UsageText() in
#                app/commandline.cpp; the panel shows it in a modal box, so it
#                is read from the source), the synonyms of /help there and
#                the --version that main.cpp answers, against
#                packaging/man/zervalo.1
#   zervalo-box  the options that --help lists against zervalo-box.1
#   zervalo-ctl  likewise, when BUILD holds the program
#   zervalod     likewise against zervalod.8, when BUILD holds the program
# A manual page's options are the tags of the .TP paragraphs of its OPTIONS
# section. Every page must also format without a warning from man.
set -euo pipefail

fail() {
    echo "check-man-options: FAIL: $*" >&2
    exit 1
}
[[ $# -eq 2 ]] || fail "usage: $0 SOURCE BUILD"
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
man_dir=$src/packaging/man

# man_options PAGE: one option a line, from the tag lines after .TP in OPTIONS.
man_options() {
    awk '
        /^\.SH / { inside = ($2 == "OPTIONS") ; next }
        !inside { next }
        /^\.TP/ { tag = 1; next }
        tag { print; tag = 0 }
    ' "$1" | sed 's/\\-/-/g' |
        grep -oE '(^|[ "])(--?[A-Za-z][A-Za-z0-9-]*|/[A-Za-z]+:?)' | tr -d ' "' | sort -u
}

# help_options PROGRAM: the options --help lists, from the option column of the
# lines that start (after a little indentation) with a dash.
help_options() {
    "$1" --help | grep -E '^ {1,6}-' | sed -E 's/^ +//; s/ {2,}.*//' |
        grep -oE '(^|[ ,])--?[A-Za-z?][A-Za-z0-9-]*' | tr -d ' ,' | sort -u
}

# usage_options: the slash options of the panel's usage text.
usage_options() {
    local file=$src/app/commandline.cpp
    [[ -f $file ]] || fail "$file not found"
    {
        awk '/^QString UsageText\(\)/ { inside = 1 } inside { print } inside && /^}/ { exit }' "$file" |
            grep -oE '"/[A-Za-z]+:?' | tr -d '"'
        # The shell user's synonyms of /help, compared in upper case.
        grep -oE 'arg == u"--?[A-Z]+"' "$file" | grep -oE -- '--?[A-Z]+' | tr '[:upper:]' '[:lower:]'
        grep -oE '"--version"' "$src/main.cpp" | tr -d '"'
    } | sort -u
}

# compare PAGE WHAT_PROGRAM_HAS WHAT_PAGE_HAS
compare() {
    local missing extra program=${1%.*}
    missing=$(comm -23 <(echo "$2") <(echo "$3"))
    extra=$(comm -13 <(echo "$2") <(echo "$3"))
    [[ -z $missing ]] || fail "$1 lacks: $(echo $missing)"
    [[ -z $extra ]] || fail "$1 lists options $program does not have: $(echo $extra)"
    [[ -n $2 ]] || fail "no options found for $program"
    echo "check-man-options: $program: $(echo $2)"
}

# compare_help PROGRAM SECTION: its --help against its page, when built.
compare_help() {
    if [[ -x $build/$1 ]]; then
        compare "$1.$2" "$(help_options "$build/$1")" "$(man_options "$man_dir/$1.$2")"
    else
        echo "check-man-options: $1 not built, skipped"
    fi
}

for page in "$man_dir"/*.[18]; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
        fail "man cannot format ${page##*/}"
    [[ -z $warnings ]] || fail "${page##*/}: $warnings"
done

compare zervalo.1 "$(usage_options)" "$(man_options "$man_dir/zervalo.1")"
[[ -x $build/zervalo-box ]] || fail "$build/zervalo-box not built"
compare_help zervalo-box 1
compare_help zervalo-ctl 1
compare_help zervalod 8
