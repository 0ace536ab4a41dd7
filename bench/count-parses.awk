# The parses in a callgrind profile (written with --compress-strings=no):
# the calls of uci_import and uci_load from callers other than libuci's own
# functions (the real libuci's load imports the file itself).
/^fn=/ { caller = substr($0, 4) }
/^cfn=/ { callee = substr($0, 5); next }
/^calls=/ {
	if (callee ~ /^(uci_import|uci_load)( |$)/ && caller !~ /^uci_/) {
		split($0, f, /[= ]/)
		n += f[2]
	}
}
END { print n + 0 }
