-- Arpeggiator: plays the held notes upwards, one step per grid division,
-- locked to the transport beat.
-- @param combo rate "Rate" 1 ['1/4','1/8','1/16']
-- @param knob gate "Gate" 0.5 0.1 1

local held = {}
local order = {}
local step = 1
local next_beat = nil

local function rebuild()
  order = {}
  for note in pairs(held) do order[#order + 1] = note end
  table.sort(order)
end

local function division()
  local r = math.floor(tovra.params.rate)
  if r == 0 then return 1 elseif r == 1 then return 0.5 else return 0.25 end
end

function on_midi(e)
  if e:is_note_on() then
    held[e:note()] = e:velocity()
    rebuild()
  elseif e:is_note_off() then
    held[e:note()] = nil
    rebuild()
  else
    tovra.send_midi(e:status(), e:data1(), e:data2(), e:frame())
  end
end

function on_block(frames)
  local t = tovra.transport
  if not t.is_playing or #order == 0 then next_beat = nil return end
  local div = division()
  if next_beat == nil then next_beat = math.ceil(t.beat / div) * div end
  if t.beat + tovra.samples_to_beats(frames) >= next_beat then
    local at = next_beat
    next_beat = at + div
    tovra.schedule_at_beat(at, function()
      if #order == 0 then return end
      if step > #order then step = 1 end
      local note = order[step]
      tovra.note_beats(1, note, held[note] or 100, div * tovra.params.gate)
      step = step + 1
    end)
  end
end

function on_transport(playing)
  if not playing then
    tovra.cancel_all()
    tovra.all_notes_off()
    step = 1
    next_beat = nil
  end
end
