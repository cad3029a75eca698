#!/usr/bin/env bash
# Regenerates the pictures and the sample label file in assets/.
# The outputs are committed, so a build never needs ImageMagick; run this only
# after changing a drawing below, then commit the results with it.
# Needs: imagemagick (convert), iconv (libc-bin).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$root/assets}
mkdir -p "$out"

# /usr/local/bin/convert may be a stand-in that is not ImageMagick, so take
# Debian's binary when it is there and refuse anything else.
if [[ -x /usr/bin/convert ]]; then
    CONVERT=/usr/bin/convert
else
    CONVERT=$(command -v convert || true)
fi
if [[ -z "$CONVERT" ]] || ! "$CONVERT" -version 2>/dev/null | grep -q ImageMagick; then
    echo "make-assets: ImageMagick's convert not found (apt-get install imagemagick)" >&2
    exit 1
fi
command -v iconv >/dev/null || { echo "make-assets: iconv not found" >&2; exit 1; }

# Same bytes on every run: no dates, no comments, no colour profile; the
# quantizer is told not to dither.
export MAGICK_THREAD_LIMIT=1
strip=(-strip -define "png:exclude-chunks=date,time")

# lamp SIZE RIM FACE_R FACE_G FACE_B GLOW LEVELS OUT
# A round lamp under a raised grey bezel, lit from the top left.
#   SIZE    width = height in pixels
#   RIM     bezel width in pixels
#   FACE_*  colour of the lamp glass at its centre (0..1 per channel)
#   GLOW    strength of the highlight on the glass (0..1)
#   LEVELS  grey steps per channel; the result has at most LEVELS+1 colours
#           with the transparent one. 0 leaves the colours to the GIF writer.
lamp() {
    local size=$1 rim=$2 fr=$3 fg=$4 fb=$5 glow=$6 levels=$7 file=$8
    local c r rf rmid hx sig
    c=$(awk -v s="$size" 'BEGIN{print (s-1)/2}')
    r=$(awk -v s="$size" 'BEGIN{print s/2}')
    rf=$(awk -v r="$r" -v w="$rim" 'BEGIN{print r-w}')
    rmid=$(awk -v r="$r" -v w="$rim" 'BEGIN{print r-w*0.55}')
    # highlight sits up and left of the centre, like a reflected ceiling light
    hx=$(awk -v c="$c" -v f="$rf" 'BEGIN{print c-f*0.32}')
    sig=$(awk -v f="$rf" 'BEGIN{x=f*0.36; print 2*x*x}')

    # fx in ImageMagick 6 has no variables, so the terms are spliced in as text.
    local dist="hypot(i-$c,j-$c)"
    # -1 where the surface faces the light (top left), +1 facing away
    local away="((i-$c+j-$c)/max($dist,0.001)/1.4142)"
    # outer slope of the bezel faces outwards: bright at the top left;
    # inner slope faces the glass: bright at the bottom right; a dark edge
    # keeps the outline crisp against any background
    # (ImageMagick 6 misparses nested ?: so choices are 0/1 products)
    local edge="($dist>$r-1.2)" outer="($dist>$rmid)"
    local bezel="($edge*0.30+(1-$edge)*($outer*(0.66-0.26*$away)+(1-$outer)*(0.56+0.22*$away)))"
    # glass: darker towards its rim so it sits below the bezel
    local shade="(1-0.30*pow($dist/$rf,2))"
    local hl="($glow*exp(-(pow(i-$hx,2)+pow(j-$hx,2))/$sig))"
    local ch expr q
    local -a fx=()
    for ch in R G B; do
        local base
        case $ch in R) base=$fr ;; G) base=$fg ;; B) base=$fb ;; esac
        local glass="($base*$shade+$hl*(1-$base*$shade))"
        expr="(($dist<$rf)*$glass+($dist>=$rf)*$bezel)"
        if ((levels > 0)); then
            q=$((levels - 1))
            expr="floor(min(max($expr,0),1)*$q+0.5)/$q"
        fi
        # outside the lamp: one fixed colour, made transparent below
        expr="($dist<$r)*$expr"
        fx+=(-channel "$ch" -fx "$expr")
    done
    "$CONVERT" -size "${size}x${size}" xc:black "${fx[@]}" +channel \
        \( -size "${size}x${size}" xc:black -fx "$dist<$r" \) \
        -alpha off -compose CopyOpacity -composite \
        +dither "${strip[@]}" "$file"
}

# lit red lamp: glowing red glass, a near-white highlight
lamp 64 6 0.92 0.07 0.05 0.85 0 "$out/red_g.gif"
# unlit white lamp: milky glass under a grey bezel
lamp 64 6 0.86 0.86 0.87 0.70 0 "$out/red_wb.gif"
# grey start-up lamp: 90x90, 31 greys + transparent = a 32-entry GIF palette
lamp 90 8 0.52 0.52 0.52 0.60 31 "$out/lamp_grey.gif"
"$CONVERT" "$out/lamp_grey.gif" -colorspace Gray -type PaletteAlpha +dither "$out/lamp_grey.gif"

# Window icon, 32x32, 16-colour palette: a monitor with a black screen on a
# small stand, light grey casing with a bevel. Drawn without antialiasing so
# only the listed colours appear.
"$CONVERT" -size 32x32 xc:none +antialias \
    -fill '#404040' -draw 'rectangle 1,2 30,23' \
    -fill '#FFFFFF' -draw 'rectangle 2,3 29,22' \
    -fill '#808080' -draw 'rectangle 3,4 29,22' \
    -fill '#C0C0C0' -draw 'rectangle 3,4 28,21' \
    -fill '#808080' -draw 'rectangle 4,5 27,18' \
    -fill '#FFFFFF' -draw 'rectangle 5,6 27,18' \
    -fill '#000000' -draw 'rectangle 5,6 26,17' \
    -fill '#303030' -draw 'line 7,8 10,8' -draw 'line 7,9 8,9' \
    -fill '#00C000' -draw 'rectangle 25,20 26,20' \
    -fill '#404040' -draw 'rectangle 12,24 19,26' \
    -fill '#A0A0A0' -draw 'rectangle 13,24 18,26' \
    -fill '#404040' -draw 'rectangle 7,27 24,30' \
    -fill '#FFFFFF' -draw 'rectangle 8,28 23,28' \
    -fill '#C0C0C0' -draw 'rectangle 8,29 23,29' \
    "${strip[@]}" "PNG8:$out/zervalo.png"

# Sample label file as the box's installations write it: GBK, CR LF, 24 lines.
# Line 7 is empty and line 11 starts with blanks on purpose: both are legal.
# No label ends in a digit, which would run into the channel number after it
# ("配电柜1" + "08" reads 配电柜108).
labels_utf8=$(cat <<'EOF'
机房A
机房B
机房C
机房D
机房E
机房F

一号配电柜
二号配电柜
三号配电柜
  备用电源
空调主机
空调备机
新风机
照明一楼
照明二楼
门禁
监控录像
路由器
交换机
服务器甲
服务器乙
水泵
排风扇
EOF
)
while IFS= read -r line; do printf '%s\r\n' "$line"; done <<<"$labels_utf8" |
    iconv -f UTF-8 -t GBK >"$out/name.txt"

lines=$(grep -c $'\r$' "$out/name.txt")
if [[ $lines -ne 24 ]]; then
    echo "make-assets: name.txt has $lines lines, want 24" >&2
    exit 1
fi
echo "make-assets: wrote red_g.gif red_wb.gif lamp_grey.gif zervalo.png name.txt in $out"
