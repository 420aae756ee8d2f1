# The launchd agent is a well-formed property list of the shape launchd
# needs: labelled after the site domain, starting the installed program with
# no arguments (so it writes its own log file) at load, kept alive, and with
# no output path of its own, and with room for many connections (open
# files). The prefix holds markup characters on purpose.
source "$(dirname "$0")/common.sh"

[ -n "$RIGVANE_XMLLINT" ] || skip "xmllint not found (Debian package libxml2-utils)"

prefix="$scratch/agent & <co> 100% \$HOME"
install_into "$prefix" program launch_agent
plist="$prefix/$datadir/rigvane-bridge/$label.plist"
[ -f "$plist" ] || fail "no agent at $plist"
"$RIGVANE_XMLLINT" --noout "$plist" || fail "$plist is not well-formed XML"
if [ -n "$RIGVANE_PLUTIL" ]; then
  "$RIGVANE_PLUTIL" -lint "$plist" >/dev/null || fail "plutil rejects $plist"
fi

value='/plist/dict/key[.="%s"]/following-sibling::*[1]'
# Pairs of an XPath expression and the text it must give.
checks=(
  'string(/plist/@version)' '1.0'
  'count(/plist/*)' '1'
  'name(/plist/*)' 'dict'
  # A dictionary alternates keys and values, each key once.
  'count(/plist/dict/*) mod 2' '0'
  'count(/plist/dict/*[position() mod 2 = 1][not(self::key)])' '0'
  'count(/plist/dict/key[. = preceding-sibling::key])' '0'
  "name($(printf "$value" Label))" 'string'
  "string($(printf "$value" Label))" "$label"
  "name($(printf "$value" ProgramArguments))" 'array'
  "count($(printf "$value" ProgramArguments)/*)" '1'
  "string($(printf "$value" ProgramArguments)/string)" "$prefix/$bindir/RigvaneBridge"
  "name($(printf "$value" RunAtLoad))" 'true'
  "name($(printf "$value" KeepAlive))" 'true'
  # Room for a thousand and more connections, not launchd's 256 descriptors.
  "count($(printf "$value" SoftResourceLimits)/key)" '1'
  "string($(printf "$value" SoftResourceLimits)/key[.=\"NumberOfFiles\"]/following-sibling::integer[1])" '8192'
  'count(/plist/dict/key[.="StandardOutPath" or .="StandardErrorPath"])' '0'
)
i=0
while [ $i -lt ${#checks[@]} ]; do
  expression=${checks[$i]}
  want=${checks[$((i + 1))]}
  got=$("$RIGVANE_XMLLINT" --xpath "$expression" "$plist" 2>&1) || true
  [ "$got" = "$want" ] || fail "$expression gave '$got', not '$want'"
  i=$((i + 2))
done
echo "launch agent $label checked: $plist"
