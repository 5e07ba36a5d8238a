# Turns the output of `isoinfo -l -i IMAGE` into the two files the benchmark needs, so that both
# come from a reader other than iso-extents:
#   - the listing iso-extents should print (no prefix), written to standard output;
#   - the directories in the order iso-extents reads them, one "EXTENT LENGTH" a line, written
#     to the file named by the variable `directories` (awk -v directories=FILE).
# isoinfo walks depth-first, so its sections are collected first and replayed breadth-first.
# Run with LC_ALL=C so that tolower() only ever touches A to Z.

/^Directory listing of / {
    current = substr($0, length("Directory listing of ") + 1)
    count[current] = 0
    next
}

/^[-d]/ && current != "" {
    open_bracket = index($0, "[")
    close_bracket = index($0, "]")
    if (open_bracket == 0 || close_bracket < open_bracket) {
        next
    }
    split(substr($0, open_bracket + 1, close_bracket - open_bracket - 1), location, " ")
    fields = split(substr($0, 1, open_bracket - 1), head, " ")
    # isoinfo ends every name with one space.
    name = substr($0, close_bracket + 3)
    sub(/ $/, "", name)

    if (name == "." && current == "/") {
        root_extent = location[1]
        root_length = head[fields - 3]
    }
    n = ++count[current]
    entry_name[current, n] = name
    entry_is_directory[current, n] = substr($0, 1, 1) == "d"
    entry_extent[current, n] = location[1]
    entry_length[current, n] = head[fields - 3]
}

function listed_name(name,    i, semicolon) {
    # The version number goes at the last ";", then one full stop that ends the name.
    semicolon = 0
    for (i = length(name); i > 0; --i) {
        if (substr(name, i, 1) == ";") {
            semicolon = i
            break
        }
    }
    if (semicolon > 0) {
        name = substr(name, 1, semicolon - 1)
    }
    sub(/\.$/, "", name)
    return tolower(name)
}

END {
    if (!("/" in count)) {
        print "expected_listing.awk: no root directory in the isoinfo output" > "/dev/stderr"
        exit 1
    }
    queue[1] = "/"
    queue_extent[1] = root_extent
    queue_length[1] = root_length
    tail = 1
    for (head_index = 1; head_index <= tail; ++head_index) {
        path = queue[head_index]
        print queue_extent[head_index], queue_length[head_index] > directories
        shown_directory = tolower(substr(path, 2))
        for (n = 1; n <= count[path]; ++n) {
            name = entry_name[path, n]
            if (name == "." || name == "..") {
                continue
            }
            if (entry_is_directory[path, n]) {
                ++tail
                queue[tail] = path name "/"
                queue_extent[tail] = entry_extent[path, n]
                queue_length[tail] = entry_length[path, n]
            } else if (substr(name, 1, 1) != ".") {
                printf "%s%s\t%d\n", shown_directory, listed_name(name), entry_extent[path, n]
            }
        }
    }
}
