import { FolderOpen, Inbox, Search, Share2, UploadCloud } from 'lucide-react';
import { useApp } from '../controller';
import { SHARED_GROUP } from '../lib/refresh';

/** The Group Folder tab: its header, drop zone and file list frame. */
export function SharedTab() {
  const app = useApp();
  const query = app.fileSearch.trim().toLowerCase();
  const files = app.syncedFiles.filter((file) => file.device_folder === SHARED_GROUP && (!query || file.name.toLowerCase().includes(query)));
  return (
    <section className="tab-shared">
      <div className="section-header">
        <h2 className="section-title with-icon"><Share2 size={17} className="tone-accent" /> {app.t.sharedGroupTitle}</h2>
        <button type="button" className="icon-button" title={app.t.openFolder} aria-label={app.t.openFolder} data-action="open-shared-folder"
          onClick={() => app.openDeviceFolder(SHARED_GROUP)}>
          <FolderOpen size={17} />
        </button>
      </div>
      <div
        className={`dropzone${app.sharedDropActive ? ' is-active' : ''}`}
        data-shared-dropzone
        role="button"
        tabIndex={0}
        onClick={() => app.openFilePicker('SHARED_GROUP')}
      >
        <span className="dropzone-icon"><UploadCloud size={26} strokeWidth={1.7} /></span>
        <span className="dropzone-title">{app.t.sharedDropzoneTitle}</span>
        <span className="note">{app.t.sharedDropzoneDesc}</span>
        <span className="dropzone-click">{app.t.sharedDropzoneClick}</span>
      </div>
      <div className="section-header">
        <h3 className="section-subtitle">{app.t.sharedFilesHeader} <span className="count">({files.length})</span></h3>
      </div>
      <div className="search-field">
        <Search size={15} className="search-icon" />
        <input className="field" name="fileSearch" value={app.fileSearch} placeholder={app.t.searchFiles}
          onChange={(event) => app.setFileSearch(event.target.value)} />
      </div>
      {files.length === 0 ? (
        <div className="empty-state small" data-empty="files">
          <div className="empty-icon"><Inbox size={24} strokeWidth={1.6} /></div>
          <p>{app.t.noFiles}</p>
        </div>
      ) : (
        <div className="file-list">
          {files.map((file) => (
            <div key={file.full_path} className="file-row" title={file.name}>
              <span className="file-name">{file.name}</span>
            </div>
          ))}
        </div>
      )}
    </section>
  );
}
